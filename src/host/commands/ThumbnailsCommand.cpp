// `tarnix thumbnails DRIVE PATH`: has the mount that serves the drive fill the desktop's
// thumbnail cache for a file or the files of a folder, and prints what it wrote. The entries'
// URIs are the mount's paths, so without a mount there is nothing to make them for.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/Commands.hpp"
#include "host/ServiceChannel.hpp"
#include "host/ThumbnailService.hpp"
#include "host/commands/Commands.hpp"
#include "host/commands/ServedDrive.hpp"

namespace tarnix::host {
namespace {

using namespace std::chrono_literals;

// How long the command waits for a mount that holds the drive to publish its services.
constexpr auto kMountWait = 30s;
// How long filling may take (a large folder asks the cloud for many images).
constexpr auto kFillWait = 10min;

void fail(const std::string& message) {
  std::fprintf(stderr, "tarnix thumbnails: %s\n", message.c_str());
  setCommandExitStatus(1);
}

std::string text(const base::JSONValue& object, const char* key) {
  auto value = object.value(key, base::JSONValue());
  return value.is_string() ? value.get<std::string>() : std::string();
}

void thumbnailsCommand(const std::string& drive, const std::string& path) {
  auto resolved = resolveDrive(drive);
  if (!resolved) return fail(resolved.error());
  const auto server = DriveLock::holder(resolved->stateDirectory);
  if (!server || !server->isMount())
    return fail("the drive " + resolved->label +
                " is not mounted; thumbnails are made for the files of a mounted drive "
                "(tarnix mount " +
                drive + " MOUNTPOINT)");
  const auto deadline = std::chrono::steady_clock::now() + kMountWait;
  auto published = readPublishedServices(resolved->stateDirectory);
  // Published whole, once the mount is up.
  while (!published && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    published = readPublishedServices(resolved->stateDirectory);
  }
  if (!published) return fail(published.error());
  auto socket = published->find(kThumbnailServiceName);
  if (socket == published->end())
    return fail("the mount at " + server->mountPoint.string() +
                " does not fill the thumbnail cache (it was mounted with --no-thumbnails)");
  const std::string cloudPath = path.starts_with("/") ? path : "/" + path;
  auto result = callService(socket->second, "thumbnails", {{"path", cloudPath}}, kFillWait);
  if (!result) return fail(result.error());
  const auto reports = result->value("reports", base::JSONValue::array());
  if (!reports.is_array()) return fail("the mount answered something unreadable");
  bool failed = false;
  for (const auto& report : reports) {
    if (!report.is_object()) continue;
    const auto file = text(report, "path");
    const auto outcome = text(report, "outcome");
    const auto files = report.value("files", base::JSONValue::array());
    if (outcome == "written" || outcome == "upToDate") {
      for (const auto& entry : files) {
        if (!entry.is_string()) continue;
        std::printf("%s: %s %s\n", file.c_str(), outcome == "written" ? "wrote" : "up to date",
                    entry.get<std::string>().c_str());
      }
    } else if (outcome == "none") {
      std::printf("%s: no thumbnail\n", file.c_str());
    } else {
      failed = true;
      std::fprintf(stderr, "tarnix thumbnails: %s: %s\n", file.c_str(),
                   text(report, "error").c_str());
    }
  }
  if (failed) setCommandExitStatus(1);
}

}  // namespace

void addThumbnailCommands(CLI::App& app) {
  auto* command = app.add_subcommand(
      "thumbnails",
      "Fill the desktop's thumbnail cache for a file or a folder's files (mounted "
      "drives)");
  static std::string drive, path;
  command->add_option("DRIVE", drive, "The drive identifier or label")->required();
  command->add_option("PATH", path, "A file or folder, from the drive's root")->required();
  command->callback([] { thumbnailsCommand(drive, path); });
}

}  // namespace tarnix::host
