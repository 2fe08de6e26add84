// The page's context menu offers copy and paste only: nothing in it can load, save, show
// or inspect anything.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <vector>

#include "mavo/desktop/platform/gtk_shell.h"

namespace mavo::desktop {
namespace {

// Offers the filter 22 stock actions with a separator after each, 44 items in all, and reads back
// what is left. Copying a link's address counts as copying here and stays, while copying an
// image's address goes.
TEST(ContextMenu, KeepsCopyAndPasteOnly) {
  const WebKitContextMenuAction offered[] = {
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_CUT,
      WEBKIT_CONTEXT_MENU_ACTION_PASTE,
      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
      WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
  };
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : offered) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    // A separator's stock action reads back as NO_ACTION, so one that outlived the filter would
    // add an entry to the list below and fail the comparison.
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  }
  keep_copy_and_paste(menu);
  std::vector<WebKitContextMenuAction> left;
  // The list belongs to the menu, so it is walked before the menu is released and is not freed
  // here.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    left.push_back(webkit_context_menu_item_get_stock_action(static_cast<WebKitContextMenuItem*>(l->data)));
  }
  g_object_unref(menu);
  // The comparison covers order as well as content: the five survivors must stand in the order in
  // which they were appended.
  const std::vector<WebKitContextMenuAction> want = {
      WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY,
      WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace mavo::desktop
