#include "host/ThumbnailFiller.hpp"

#include <map>

#include "fileprovider/thumbnails/SyncThumbnailLoader.hpp"
#include "host/ThumbnailImage.hpp"

namespace tarnix::host {

namespace fs = std::filesystem;

namespace {

// Remembered contents without thumbnails at most; the memory starts over beyond.
constexpr std::size_t kSettledLimit = 50000;
// Deeper paths are a damaged store, not a drive.
constexpr int kDeepestPath = 4096;

}  // namespace

struct ThumbnailFiller::Candidate {
  ReplicaEntry entry;
  std::string uri;
  std::int64_t mtime = 0;
  ThumbnailReport* report = nullptr;
  std::vector<ThumbnailFlavor> missing;
  std::vector<fs::path> valid;
  bool noImage = false;
  std::optional<std::string> error;
};

ThumbnailFiller::ThumbnailFiller(std::shared_ptr<ReplicaStore> store,
                                 std::shared_ptr<ExtensionCalls> calls,
                                 ThumbnailFillerOptions options, base::Logger logger)
    : store_(std::move(store)),
      calls_(calls->withTimeout(options.callTimeout)),
      options_(std::move(options)),
      cache_(options_.cacheRoot),
      logger_(std::move(logger)) {}

ThumbnailFiller::~ThumbnailFiller() {
  stop();
}

void ThumbnailFiller::start() {
  worker_.start();
}

void ThumbnailFiller::stop() {
  {
    base::MutexLock lock(mutex_);
    stopped_ = true;
    queue_.clear();
    queued_.clear();
  }
  worker_.stop();
}

void ThumbnailFiller::setAllowedExtensions(Extensions extensions) {
  base::MutexLock lock(mutex_);
  extensions_ = std::move(extensions);
  allowed_.reset();
}

bool ThumbnailFiller::allowed(const std::string& filename) {
  const auto extension = fileprovider::lowercasedExtension(filename);
  base::MutexLock lock(mutex_);
  if (!allowed_) return true;
  return extension && allowed_->contains(*extension);
}

void ThumbnailFiller::filesListed(const std::vector<std::pair<Inode, std::string>>& files) {
  std::size_t dropped = 0;
  bool report = false;
  {
    base::MutexLock lock(mutex_);
    if (stopped_) return;
    for (const auto& [inode, name] : files) {
      if (allowed_) {
        const auto extension = fileprovider::lowercasedExtension(name);
        if (!extension || !allowed_->contains(*extension)) continue;
      }
      if (queued_.contains(inode)) continue;
      if (queue_.size() >= options_.queueLimit) {
        ++dropped;
        continue;
      }
      queue_.push_back(inode);
      queued_.insert(inode);
    }
    if (dropped > 0 && !reportedFull_) report = reportedFull_ = true;
    if (!queue_.empty() && !draining_) {
      draining_ = true;
      if (!worker_.post([this] { drain(); })) draining_ = false;
    }
  }
  if (report) {
    logger_.warning("Thumbnail queue full; files left out until listed again",
                    {{"dropped", static_cast<std::int64_t>(dropped)}});
  }
}

void ThumbnailFiller::drain() {
  while (true) {
    std::vector<Inode> batch;
    {
      base::MutexLock lock(mutex_);
      while (!queue_.empty() && batch.size() < options_.batchSize) {
        batch.push_back(queue_.front());
        queued_.erase(queue_.front());
        queue_.pop_front();
      }
      if (batch.empty()) {
        draining_ = false;
        reportedFull_ = false;
        return;
      }
    }
    (void)fillBatch(batch, true);
  }
}

std::vector<ThumbnailReport> ThumbnailFiller::fill(const std::vector<Inode>& files) {
  std::vector<ThumbnailReport> reports;
  for (std::size_t at = 0; at < files.size(); at += options_.batchSize) {
    const auto end = std::min(files.size(), at + options_.batchSize);
    auto done = fillBatch(std::vector<Inode>(files.begin() + static_cast<std::ptrdiff_t>(at),
                                             files.begin() + static_cast<std::ptrdiff_t>(end)),
                          false);
    for (auto& r : done) reports.push_back(std::move(r));
  }
  return reports;
}

std::string ThumbnailFiller::versionKey(const ReplicaEntry& entry) {
  return entry.identifier.rawValue() + '\n' + entry.version.contentVersion;
}

std::string ThumbnailFiller::pathOf(const ReplicaEntry& entry) {
  std::string path = "/" + entry.filename;
  Inode parent = entry.parentInode;
  for (int depth = 0; parent != kRootInode && parent != 0 && depth < kDeepestPath; ++depth) {
    auto folder = store_->entry(parent);
    if (!folder || !*folder) break;
    path = "/" + (*folder)->filename + path;
    parent = (*folder)->parentInode;
  }
  return path;
}

std::optional<ThumbnailFiller::Candidate> ThumbnailFiller::candidate(Inode inode,
                                                                     ThumbnailReport& report,
                                                                     bool background) {
  auto found = store_->entry(inode);
  if (!found || !*found) {
    report.outcome = ThumbnailReport::Outcome::failed;
    report.error = "no such file";
    return std::nullopt;
  }
  Candidate c;
  c.entry = std::move(**found);
  report.path = pathOf(c.entry);
  if (c.entry.isFolder || c.entry.hasLocalEdit() || ReplicaStore::isHostMade(c.entry.identifier) ||
      !allowed(c.entry.filename))
    return std::nullopt;
  if (background) {
    base::MutexLock lock(mutex_);
    if (settled_.contains(versionKey(c.entry))) return std::nullopt;
  }
  // What stat shows of the file.
  const auto modified =
      c.entry.modificationMilliseconds.value_or(c.entry.creationMilliseconds.value_or(0));
  c.mtime = modified / 1000;
  c.uri = ThumbnailCache::fileURI(options_.mountPoint / fs::path(report.path).relative_path());
  for (const auto flavor : kThumbnailFlavors) {
    if (cache_.isValid(c.uri, c.mtime, flavor))
      c.valid.push_back(cache_.entryPath(c.uri, flavor));
    else
      c.missing.push_back(flavor);
  }
  if (c.missing.empty()) {
    report.outcome = ThumbnailReport::Outcome::upToDate;
    report.files = c.valid;
    return std::nullopt;
  }
  c.report = &report;
  return c;
}

void ThumbnailFiller::fetchFlavor(ThumbnailFlavor flavor, std::vector<Candidate*>& wanted) {
  std::vector<fp::ItemIdentifier> identifiers;
  for (const auto* c : wanted) identifiers.push_back(c->entry.identifier);
  const int side = boxSide(flavor);
  auto fetched =
      calls_->fetchThumbnails(identifiers, fp::ThumbnailSize{double(side), double(side)});
  if (!fetched) {
    for (auto* c : wanted) c->error = fetched.error().description();
    return;
  }
  std::map<std::string, FetchedThumbnail*> byIdentifier;
  for (auto& answer : *fetched) byIdentifier[answer.identifier.rawValue()] = &answer;
  for (auto* c : wanted) {
    if (c->error || c->noImage) continue;
    auto it = byIdentifier.find(c->entry.identifier.rawValue());
    if (it == byIdentifier.end()) {
      c->error = "the drive did not answer for the file";
      continue;
    }
    const auto& answer = *it->second;
    if (answer.error) {
      c->error = answer.error->description();
      continue;
    }
    if (!answer.image) {
      c->noImage = true;
      continue;
    }
    auto png = thumbnailPng(*answer.image, side);
    if (!png) {
      c->error = png.error();
      continue;
    }
    // The thumbnail is of the contents the store had when it was asked for; contents that
    // changed since then get theirs when their folder is listed again.
    auto now = store_->entry(c->entry.inode);
    if (!now || !*now || versionKey(**now) != versionKey(c->entry) || (*now)->hasLocalEdit()) {
      c->noImage = true;
      continue;
    }
    auto written = cache_.write(c->uri, c->mtime, *png, flavor);
    if (!written) {
      c->error = written.error();
      continue;
    }
    c->report->files.push_back(*written);
  }
}

std::vector<ThumbnailReport> ThumbnailFiller::fillBatch(const std::vector<Inode>& files,
                                                        bool background) {
  Extensions extensions;
  {
    base::MutexLock lock(mutex_);
    extensions = extensions_;
  }
  if (extensions) {
    auto list = extensions();
    base::MutexLock lock(mutex_);
    allowed_ = std::set<std::string>(list.begin(), list.end());
  }
  std::vector<ThumbnailReport> reports(files.size());
  std::vector<Candidate> candidates;
  candidates.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto c = candidate(files[i], reports[i], background)) candidates.push_back(std::move(*c));
  }
  for (const auto flavor : kThumbnailFlavors) {
    std::vector<Candidate*> wanted;
    for (auto& c : candidates) {
      if (!c.error && !c.noImage &&
          std::find(c.missing.begin(), c.missing.end(), flavor) != c.missing.end())
        wanted.push_back(&c);
    }
    if (!wanted.empty()) fetchFlavor(flavor, wanted);
  }
  std::size_t failures = 0;
  const Candidate* firstFailure = nullptr;
  for (auto& c : candidates) {
    auto& report = *c.report;
    if (c.error) {
      report.outcome = ThumbnailReport::Outcome::failed;
      report.error = *c.error;
      if (!firstFailure) firstFailure = &c;
      ++failures;
    } else if (!report.files.empty()) {
      report.outcome = ThumbnailReport::Outcome::written;
    } else {
      report.outcome = ThumbnailReport::Outcome::none;
    }
    if (background && (c.error || c.noImage)) {
      base::MutexLock lock(mutex_);
      if (settled_.size() >= kSettledLimit) settled_.clear();
      settled_.insert(versionKey(c.entry));
    }
  }
  if (firstFailure) {
    logger_.warning("Thumbnails not written", {{"count", static_cast<std::int64_t>(failures)},
                                               {"path", firstFailure->report->path},
                                               {"error", *firstFailure->error}});
  }
  return reports;
}

}  // namespace tarnix::host
