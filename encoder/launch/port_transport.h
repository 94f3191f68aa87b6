// What the port transport costs as root, said and limited: one warning at start, since any local
// user can drive a browser whose DevTools port asks for no credential (with the sandbox off, as
// root needs, that is root's own rights), and the port file kept from other users.
//
//   if (auto line = encoder::portTransportWarning(transport, ::geteuid()); !line.empty()) ...
//   (void)encoder::keepPortFileToOwner(profile_dir);
#ifndef ENCODER_LAUNCH_PORT_TRANSPORT_H_
#define ENCODER_LAUNCH_PORT_TRANSPORT_H_

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "encoder/launch/private_browser.h"

namespace encoder {

// Any thread. The warning for the port transport when `euid` is root's; "" otherwise.
std::string portTransportWarning(BrowserTransport transport, uid_t euid);

// Any thread. Makes the port file in `profile_dir` readable and writable by its owner only.
// Errors: "chmod <file>: <why>".
base::Status keepPortFileToOwner(const std::string& profile_dir);

}  // namespace encoder

#endif  // ENCODER_LAUNCH_PORT_TRANSPORT_H_
