// Moving a bundle file to and from the middleware in numbered Base64 chunks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "natslink/requester.h"

namespace repojobs {

inline constexpr std::size_t kChunkSize = 524288;
// A downloaded bundle larger than this is refused rather than filling the disk.
inline constexpr std::size_t kMaxDownload = std::size_t{2} << 30;
// Empty chunks in a row that a download accepts: a middleware that only ever
// answers with empty chunks must not keep a job asking for ever.
inline constexpr int kMaxEmptyChunksInARow = 100;

// The access token in force at each request.
using TokenSource = std::function<std::string()>;

using SendChunk = std::function<base::Status(long long seq, std::string data, bool last)>;

// Streams the file at `path` through `send`, one chunk of `size` bytes
// (kChunkSize when below 1) at a time, `last` on the final one; an empty
// file is one empty chunk. Holds one chunk and its Base64 text at a time.
base::Status ChunkFile(const std::string& path, long long size, const SendChunk& send);

// Sends the file as connector_upload chunks of `job_id`, each request with
// its own 30 s deadline inside `ctx`.
base::Status UploadBundle(const base::Context& ctx, natslink::Requester& requester,
                          const TokenSource& token, const std::string& job_id,
                          const std::string& path);

// What a download takes before it fails.
struct DownloadLimits {
  std::string_view what;  // names the download in the error: "<what> larger than N bytes"
  std::size_t max_bytes;
  // Empty chunks in a row that are not the last; 0: an empty chunk may only
  // end the download.
  int max_empty_in_a_row;
};

using ReceiveChunk = std::function<base::Status(std::string_view bytes)>;

// Asks connector_download for chunk after chunk of `job_id`, from seq 0
// until a reply says `last`, each request with its own 30 s deadline inside
// `ctx`, and hands each non-empty chunk's bytes to `receive`.
base::Status DownloadChunks(const base::Context& ctx, natslink::Requester& requester,
                            const TokenSource& token, const std::string& job_id,
                            const DownloadLimits& limits, const ReceiveChunk& receive);

// Writes the bundle of `job_id` to `path` (DownloadChunks). An empty chunk
// adds nothing; more than kMaxEmptyChunksInARow of them in a row, or a
// total beyond kMaxDownload, fails the download.
base::Status DownloadBundle(const base::Context& ctx, natslink::Requester& requester,
                            const TokenSource& token, const std::string& job_id,
                            const std::string& path);

}  // namespace repojobs
