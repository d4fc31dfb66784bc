#pragma once
// Fills the desktop's thumbnail cache with the cloud's thumbnails of the mount's files, so that
// file managers draw them without reading (and so downloading) the files.
//
// Folders listed for the kernel hand their files in (filesListed, from FUSE threads: it only
// queues, never waits for the cloud). A worker of its own takes the queue in batches: files
// whose extension the cloud makes no thumbnails of, files edited here (the cloud has no
// thumbnail of those contents) and files whose entries are valid already are left out; the rest
// are asked of the extension, one request per batch and size, and written to the cache. The
// queue has a limit: files beyond it are dropped (a later listing brings them again). A file
// that failed, or that the cloud has no thumbnail of, is not asked again in the background
// until its contents change; failures are logged once per batch.
//
// fill() does the same for given files at once, on the calling thread, and says what it did.
//
// Threads: any. Lock order: the queue's mutex is never held while calling out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Logger.hpp"
#include "base/Mutex.hpp"
#include "base/Worker.hpp"
#include "host/ExtensionCalls.hpp"
#include "host/ReplicaStore.hpp"
#include "host/ThumbnailCache.hpp"

namespace tarnix::host {

struct ThumbnailFillerOptions {
  /// The cache's folder ("thumbnails").
  std::filesystem::path cacheRoot;
  /// Where the drive is mounted: the files' URIs are made from it.
  std::filesystem::path mountPoint;
  /// Files waiting at most.
  std::size_t queueLimit = 4096;
  /// Files per request to the extension.
  std::size_t batchSize = 32;
  /// How long one request may take.
  std::chrono::steady_clock::duration callTimeout = std::chrono::seconds(30);
};

/// A file the cache was filled for.
struct ThumbnailReport {
  enum class Outcome {
    /// Entries written: `files`.
    written,
    /// Every entry was valid already: `files`.
    upToDate,
    /// The cloud makes no thumbnail of it (its type, its size, a local edit).
    none,
    /// `error` says why.
    failed,
  };
  /// From the drive's root ("/Photos/Beach.jpg").
  std::string path;
  Outcome outcome = Outcome::none;
  std::vector<std::filesystem::path> files;
  std::string error;
};

class ThumbnailFiller {
 public:
  using Extensions = std::function<std::vector<std::string>()>;

  ThumbnailFiller(std::shared_ptr<ReplicaStore> store, std::shared_ptr<ExtensionCalls> calls,
                  ThumbnailFillerOptions options, base::Logger logger);
  ~ThumbnailFiller();
  ThumbnailFiller(const ThumbnailFiller&) = delete;
  ThumbnailFiller& operator=(const ThumbnailFiller&) = delete;

  void start();
  /// Drops what is queued and waits for the batch under way. Idempotent.
  void stop();

  /// Which file name extensions the cloud makes thumbnails of (lower case, without '.'); asked
  /// on the worker. Until one is set every file is asked (the extension answers with none).
  void setAllowedExtensions(Extensions extensions);

  /// Queues the files (inode and name) of a listed folder. Never blocks on the cloud or disk.
  void filesListed(const std::vector<std::pair<Inode, std::string>>& files);

  /// Fills the entries of `files` now, also those that failed before; one report per file.
  std::vector<ThumbnailReport> fill(const std::vector<Inode>& files);

  /// Waits until nothing is queued or being filled (for tests and benchmarks of the host).
  void waitUntilIdle() { worker_.waitUntilIdle(); }

 private:
  struct Candidate;
  void drain();
  std::vector<ThumbnailReport> fillBatch(const std::vector<Inode>& files, bool background);
  std::optional<Candidate> candidate(Inode inode, ThumbnailReport& report, bool background);
  void fetchFlavor(ThumbnailFlavor flavor, std::vector<Candidate*>& wanted);
  bool allowed(const std::string& filename);
  std::string pathOf(const ReplicaEntry& entry);
  /// A file's contents as far as the cloud's thumbnails go: identifier and content version.
  static std::string versionKey(const ReplicaEntry& entry);

  std::shared_ptr<ReplicaStore> store_;
  std::shared_ptr<ExtensionCalls> calls_;
  ThumbnailFillerOptions options_;
  ThumbnailCache cache_;
  base::Logger logger_;

  base::Mutex mutex_;
  std::deque<Inode> queue_ TARNIX_GUARDED_BY(mutex_);
  std::unordered_set<Inode> queued_ TARNIX_GUARDED_BY(mutex_);
  bool draining_ TARNIX_GUARDED_BY(mutex_) = false;
  bool stopped_ TARNIX_GUARDED_BY(mutex_) = false;
  bool reportedFull_ TARNIX_GUARDED_BY(mutex_) = false;
  Extensions extensions_ TARNIX_GUARDED_BY(mutex_);
  /// What the cloud said last (filled on the worker); none until asked.
  std::optional<std::set<std::string>> allowed_ TARNIX_GUARDED_BY(mutex_);
  /// Contents (versionKey) that got no thumbnail: not asked again in the background.
  std::unordered_set<std::string> settled_ TARNIX_GUARDED_BY(mutex_);

  base::Worker worker_{"tarnix-thumbs"};
};

}  // namespace tarnix::host
