#pragma once
// The app lock's unlocked secret and attempt record (the account layer's own type).
#include "mavo/desktop/account/unlock_state.h"
