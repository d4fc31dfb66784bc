// A whole read-path session as a new user meets it, from an empty container under umask 022:
// an account signed in with a token, a proxy that asks for a password, a drive, a listing, a
// download broken off by the cloud and finished later, a mount where FUSE can be used, and
// `tarnix status`. Afterwards, and while the broken-off download waits to be resumed, nothing
// in the container is readable by others, and neither the token nor the proxy password is in
// any file (but the store each belongs in), log line or command output.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/Hash.hpp"
#include "common/DesktopAppGroup.hpp"
#include "host/FuseMount.hpp"
#include "integration/CloudClientFixture.hpp"
#include "support/ProgramRun.hpp"
#include "support/ScopedUmask.hpp"
#include "support/TempDir.hpp"

using namespace tarnix::testing;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An HTTP proxy on loopback that tunnels CONNECT requests to loopback ports and keeps the
// "Proxy-Authorization" values it was sent.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& t : tunnels_) t.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      tunnels_.emplace_back([this, client] { tunnel(client); });
    }
  }

  void tunnel(int client) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(client);
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    const std::string rest = end == std::string::npos ? "" : head.substr(end + 4);
    const auto colon = head.find(':', head.find(' '));
    const auto space = head.find(' ', colon);
    int target = -1;
    if (head.starts_with("CONNECT ") && colon != std::string::npos && space != std::string::npos) {
      const auto port = std::stoi(head.substr(colon + 1, space - colon - 1));
      target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(target);
        target = -1;
      }
    }
    {
      std::lock_guard lock(mutex_);
      const std::string name = "\r\nProxy-Authorization: ";
      if (auto at = head.find(name); at != std::string::npos && at < end) {
        const auto from = at + name.size();
        authorizations_.push_back(head.substr(from, head.find("\r\n", from) - from));
      }
    }
    const std::string answer = target >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                           : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    if (::send(client, answer.data(), answer.size(), MSG_NOSIGNAL) < 0 || target < 0 ||
        (!rest.empty() && ::send(target, rest.data(), rest.size(), MSG_NOSIGNAL) < 0)) {
      if (target >= 0) ::close(target);
      return (void)::close(client);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 200) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        closed =
            n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
      }
      if (closed) break;
    }
    ::close(target);
    ::close(client);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> tunnels_;
  std::vector<std::string> authorizations_;
};

bool fuseUsable(const fs::path& scratch) {
  fs::create_directories(scratch);
  auto fd = tarnix::host::mountFuse(scratch, "tarnix-probe");
  if (!fd) return false;
  ::close(*fd);
  (void)tarnix::host::unmountFuse(scratch);
  return true;
}

class ContainerSecretsTest : public CloudClientTest {
 protected:
  static constexpr const char* kProxyUser = "proxy-user";
  static constexpr const char* kProxyPassword = "Pr0xy-s3cret-0f-the-t3st";

  ProgramResult tarnix(std::vector<std::string> arguments, const std::string& input = {}) {
    arguments.insert(arguments.begin(), tarnixProgram());
    auto result = runProgram(arguments,
                             {{"TARNIX_HOME", home().string()},
                              {"TARNIX_CA_FILE", emulator().caFile().string()},
                              {"XDG_CACHE_HOME", (scratch_.path() / "cache").string()}},
                             input, 120s);
    EXPECT_FALSE(result.timedOut);
    outputs_ += result.output + result.errors;
    return result;
  }

  fs::path home() const { return scratch_.path() / "home"; }

  // The secrets as they may show: plain, and the proxy's as its header carries them.
  std::vector<std::string> secrets() const {
    return {EmulatorProcess::kAliceToken, kProxyPassword,
            tarnix::base::base64Encode(std::string(kProxyUser) + ":" + kProxyPassword)};
  }

  // Every file below the container is the user's alone and holds no secret but in its store:
  // the token in the credentials files, the proxy password in the preferences. A running or
  // ending mount process may remove a temporary file while the walk passes: such a file is
  // passed over.
  void expectPrivateAndClean(const std::string& stage) {
    SCOPED_TRACE(stage);
    int files = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto& path = it->path();
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) {
        EXPECT_EQ(errno, ENOENT) << path;
        continue;
      }
      const mode_t mode = info.st_mode & 07777;
      if (S_ISDIR(info.st_mode)) {
        EXPECT_EQ(mode, 0700u) << path;
        continue;
      }
      EXPECT_TRUE(S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode)) << path;
      EXPECT_EQ(mode, 0600u) << path;
      if (!S_ISREG(info.st_mode)) continue;
      ++files;
      const auto relative = fs::relative(path, home()).string();
      const bool credentials = relative.starts_with("Tarnix/Credentials/");
      const bool preferences = relative.starts_with("Library/Preferences/");
      const auto bytes = readFile(path);
      for (const auto& secret : secrets()) {
        const bool stored = secret == EmulatorProcess::kAliceToken ? credentials : preferences;
        if (!stored) {
          EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << path;
        }
      }
    }
    EXPECT_TRUE(!ec || ec == std::errc::no_such_file_or_directory) << ec.message();
    EXPECT_GT(files, 0);
    for (const auto& secret : secrets()) {
      EXPECT_EQ(outputs_.find(secret), std::string::npos) << secret << " in a command's output";
    }
  }

  TempDir scratch_{"tarnix-secrets"};
  std::string outputs_;
};

TEST_F(ContainerSecretsTest, AReadPathSessionKeepsTheContainerPrivateAndSecretsInTheirStores) {
  ScopedUmask umask(022);
  ConnectProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  const auto content = std::string(3 * 1024 * 1024, 'q') + "end\n";
  const std::string folder = "Secrets-" + std::to_string(::getpid());
  const std::string file = "/Shared/" + folder + "/big.bin";
  uploadFile(file, content, makeFolder(folderAt("/Shared"), folder));

  const auto added = tarnix({"account", "add", "--domain", emulator().host(), "--user", "alice",
                             "--access-token-file", "-"},
                            std::string(EmulatorProcess::kAliceToken) + "\n");
  ASSERT_EQ(added.exitStatus, 0) << added.errors;
  const auto account = added.output.substr(0, added.output.find('\n'));
  {
    // What the desktop application does when the user sets a proxy.
    auto definitions =
        tarnix::common::DesktopAppGroupDefinitions::make(home(), tarnix::base::Logger::null());
    ASSERT_TRUE(definitions);
    auto group = tarnix::common::DesktopAppGroup::make(std::move(*definitions),
                                                       tarnix::base::Logger::null());
    ASSERT_TRUE(group) << group.error().message;
    tarnix::common::URLSessionProxyConfiguration settings;
    settings.proxyEnabled = true;
    settings.address = "127.0.0.1";
    settings.port = proxy.port();
    settings.requiresAuthentication = true;
    settings.username = kProxyUser;
    settings.password = kProxyPassword;
    (*group)->preferences()->setNetworkProxy(settings);
  }
  ASSERT_EQ(tarnix({"drive", "add", "--account", account, "--label", "Demo"}).exitStatus, 0);
  EXPECT_EQ(tarnix({"account", "list"}).exitStatus, 0);
  const auto listed = tarnix({"ls", "Demo", "/Shared"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.errors;
  EXPECT_NE(listed.output.find(" Documents/\n"), std::string::npos) << listed.output;
  // The cloud was reached through the proxy, which was sent the password.
  const auto expected =
      "Basic " + tarnix::base::base64Encode(std::string(kProxyUser) + ":" + kProxyPassword);
  const auto sent = proxy.authorizations();
  EXPECT_NE(std::ranges::find(sent, expected), sent.end());

  // The cloud keeps breaking the download off: it fails, and what arrived waits on disk.
  const auto got = scratch_.path() / "got.bin";
  addFault({{"path", "^/api/v1/fs-content-download/"}, {"action", "truncate"}, {"count", -1}});
  const auto broken = tarnix({"get", "Demo", file, got.string()});
  EXPECT_NE(broken.exitStatus, 0);
  expectPrivateAndClean("download broken off");
  admin(tarnix::base::HTTPMethod::delete_, "/__admin/faults");
  const auto finished = tarnix({"get", "Demo", file, got.string()});
  ASSERT_EQ(finished.exitStatus, 0) << finished.errors;
  EXPECT_TRUE(readFile(got) == content);

  if (fuseUsable(scratch_.path() / "probe")) {
    const auto mountPoint = scratch_.path() / "mnt";
    fs::create_directories(mountPoint);
    const auto mounted = tarnix({"mount", "Demo", mountPoint.string()});
    ASSERT_EQ(mounted.exitStatus, 0) << mounted.errors;
    EXPECT_EQ(readFile(mountPoint / "Shared/Documents/Notes.txt"),
              "Meeting notes\n- ship the emulator\n");
    const auto status = tarnix({"status", "Demo"});
    EXPECT_EQ(status.exitStatus, 0) << status.errors;
    expectPrivateAndClean("mounted");
    EXPECT_EQ(tarnix({"unmount", mountPoint.string()}).exitStatus, 0);
  } else {
    std::cout << "[ NOTE ] FUSE cannot be used here: the mount step is left out\n";
  }
  const auto status = tarnix({"status", "Demo"});
  EXPECT_EQ(status.exitStatus, 0) << status.errors;
  expectPrivateAndClean("after the session");
}

}  // namespace
