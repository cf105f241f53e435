#pragma once

#include <string_view>

// Files compiled into the program (see resources/).
namespace vkch::resources {

extern const std::string_view pageHtml;  ///< status page template
extern const std::string_view logoPng;   ///< 128x128 RGBA logo
extern const std::string_view trayIcon;  ///< ICO with 16x16 and 32x32 images

}  // namespace vkch::resources
