#pragma once
// Whether the web views may draw with the GPU.
#include <filesystem>

namespace mavo::desktop {

// Whether `dri` (normally /dev/dri) holds a GPU render node. Without one, Mesa draws GL
// in software (llvmpipe), and WebKit's GPU drawing then costs more than drawing on the
// CPU: its shaders are compiled on the processor before the first frame, about a second
// of CPU on a first start.
bool gpu_render_node_in(const std::filesystem::path& dri);

}  // namespace mavo::desktop
