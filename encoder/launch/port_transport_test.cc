/*
 * Checks the warning across transport and uid pairs, then the chmod in a real temporary directory,
 * first without the port file and then with it.
 */
#include "encoder/launch/port_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace encoder {
namespace {

TEST(PortTransportWarningTest, OnlyForThePortAsRoot) {
  const std::string warning = portTransportWarning(BrowserTransport::kPort, 0);
  EXPECT_NE(warning.find("QEL_BROWSER_TRANSPORT=port as root: any local user can drive the "
                         "browser"),
            std::string::npos)
      << warning;
  EXPECT_EQ(portTransportWarning(BrowserTransport::kPipe, 0), "");
  EXPECT_EQ(portTransportWarning(BrowserTransport::kPort, 1000), "");
  EXPECT_EQ(portTransportWarning(BrowserTransport::kPipe, 1000), "");
}

TEST(PortFileModeTest, OwnerOnlyOrAnErrorNamingTheFile) {
  char dir[] = "/tmp/port-transport-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/DevToolsActivePort";
  // Nothing has been written yet, so chmod fails with ENOENT and the error must carry the full
  // path.
  const auto missing = keepPortFileToOwner(dir);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "chmod " + file + ": No such file or directory");
  std::ofstream(file) << "9222\n/devtools/browser/x\n";
  // The stream's creation mode depends on the umask; under 077 the file would start at 0600 and
  // the final check would prove nothing.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(keepPortFileToOwner(dir).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace encoder
