/*
 * Builds the warning text for a root run over the port transport and narrows the port file's mode;
 * the two functions are independent and keep no state.
 */
#include "encoder/launch/port_transport.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace encoder {

std::string portTransportWarning(BrowserTransport transport, uid_t euid) {
  if (transport != BrowserTransport::kPort || euid != 0) return "";
  return "webm encoder: QEL_BROWSER_TRANSPORT=port as root: any local user can drive the browser "
         "through its DevTools port on 127.0.0.1, with root's rights and no sandbox; the pipe "
         "transport (the default) opens no port";
}

base::Status keepPortFileToOwner(const std::string& profile_dir) {
  const std::string file = profile_dir + "/DevToolsActivePort";
  // Replaces the permission bits whole, so 0644 becomes 0600; the file must already exist.
  if (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0) {
    return base::Fail("chmod " + file + ": " + std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace encoder
