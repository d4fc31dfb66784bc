#include "host/ThumbnailService.hpp"

#include <cstring>

#include "base/JSONValue.hpp"

namespace tarnix::host {

namespace fs = std::filesystem;

namespace {

const char* outcomeName(ThumbnailReport::Outcome outcome) {
  using O = ThumbnailReport::Outcome;
  switch (outcome) {
    case O::written:
      return "written";
    case O::upToDate:
      return "upToDate";
    case O::none:
      return "none";
    case O::failed:
      break;
  }
  return "failed";
}

}  // namespace

ThumbnailService::ThumbnailService(std::shared_ptr<ReplicaStore> store,
                                   std::shared_ptr<FuseBridge> bridge,
                                   std::shared_ptr<ThumbnailFiller> filler,
                                   fs::path socketDirectory)
    : store_(std::move(store)),
      bridge_(std::move(bridge)),
      filler_(std::move(filler)),
      socket_(std::move(socketDirectory), "Thumbnails-",
              [this](const std::string& line) { return answer(line); }) {}

std::expected<fs::path, std::string> ThumbnailService::endpoint() {
  auto endpoint = socket_.endpoint();
  if (!endpoint) return std::unexpected(endpoint.error().description());
  return endpoint->socketPath;
}

std::expected<std::vector<Inode>, std::string> ThumbnailService::filesAt(const std::string& path) {
  const auto fail = [&](const std::string& why) { return std::unexpected(path + ": " + why); };
  // A folder's children as the cloud has them, listed now when never listed.
  const auto listed = [&](const ReplicaEntry& folder) -> std::expected<void, std::string> {
    if (folder.childrenListed) return {};
    if (auto done = bridge_->listCompletely(folder.inode); !done)
      return std::unexpected(std::string(std::strerror(done.error())));
    return {};
  };
  auto current = store_->entry(kRootInode);
  if (!current || !*current) return fail("the drive's root is not known yet");
  ReplicaEntry entry = std::move(**current);
  for (const auto& part : fs::path(path).relative_path()) {
    const auto name = part.string();
    if (name.empty() || name == ".") continue;
    if (!entry.isFolder) return fail(std::strerror(ENOTDIR));
    if (auto ok = listed(entry); !ok) return fail(ok.error());
    auto child = store_->child(entry.inode, name);
    if (!child) return fail(child.error().description());
    if (!*child) return fail(std::strerror(ENOENT));
    entry = std::move(**child);
  }
  if (!entry.isFolder) return std::vector<Inode>{entry.inode};
  if (auto ok = listed(entry); !ok) return fail(ok.error());
  auto children = store_->children(entry.inode);
  if (!children) return fail(children.error().description());
  std::vector<Inode> files;
  for (const auto& child : *children)
    if (!child.isFolder) files.push_back(child.inode);
  return files;
}

std::string ThumbnailService::answer(const std::string& line) {
  auto request = fileprovider::parseServiceRequest(line);
  if (!request) return request.error();
  auto& reply = request->reply;
  auto fail = [&](const std::string& message) {
    return fileprovider::serviceErrorReply(reply, message);
  };
  if (request->method != "thumbnails") return fail("Unknown method " + request->method);
  const auto path = request->params.value("path", base::JSONValue());
  if (!path.is_string()) return fail("thumbnails needs a path");
  auto files = filesAt(path.get<std::string>());
  if (!files) return fail(files.error());
  auto reports = base::JSONValue::array();
  for (const auto& report : filler_->fill(*files)) {
    auto written = base::JSONValue::array();
    for (const auto& file : report.files) written.push_back(file.string());
    reports.push_back({{"path", report.path},
                       {"outcome", outcomeName(report.outcome)},
                       {"files", std::move(written)},
                       {"error", report.error}});
  }
  reply["result"] = {{"reports", std::move(reports)}};
  return reply.dump();
}

}  // namespace tarnix::host
