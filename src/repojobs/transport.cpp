/*
 * Moves files to and from the middleware as numbered Base64 chunks over natslink requests.
 * ChunkFile reads a file in fixed-size pieces and hands each to a callback, which UploadBundle
 * turns into one upload request per chunk. DownloadChunks asks for chunk after chunk until one is
 * marked last and feeds the decoded bytes to a callback, which DownloadBundle writes to a new
 * file. Every request gets its own deadline carved from the caller's context and fetches the token
 * afresh.
 */
#include "repojobs/transport.h"

#include <string.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/unique_fd.h"
#include "natslink/service.h"
#include "repojobs/bundle_file.h"

namespace repojobs {
namespace {

// Applies to each chunk's request separately, so only the caller's context bounds a whole
// transfer.
constexpr auto kRequestDeadline = std::chrono::seconds(30);

// Fills `buf` unless the file ends first; returns the bytes read.
base::Result<std::size_t> ReadFull(int fd, char* buf, std::size_t size) {
  // Short reads are retried until size bytes arrive, so a result below size means end of file;
  // EINTR restarts the read.
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buf + got, size - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Failf("read blob: {}", strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Loops because write may take only part of the data; EINTR restarts it, and other errors carry
// path.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

base::Status ChunkFile(const std::string& path, long long size, const SendChunk& send) {
  const base::UniqueFd fd(OpenToRead(path));
  if (fd.get() < 0) return base::Fail(base::SystemError("open", path, errno).Wrap("open blob"));
  // With size 4 and a 10-byte file, seq 0 reads 5 bytes and sends 0–3, keeping byte 4. Seq 1 reads
  // 4 more and sends 4–7, keeping byte 8. Seq 2 reads 1, so got is 2 and bytes 8–9 go as the last
  // chunk.
  const std::size_t chunk = size < 1 ? kChunkSize : static_cast<std::size_t>(size);
  // One byte beyond the chunk tells whether another chunk follows.
  std::string buf(chunk + 1, '\0');
  std::size_t carried = 0;
  for (long long seq = 0;; ++seq) {
    // got counts the carried byte too, so after the first chunk it is at least 1 and only an empty
    // file reaches got == 0.
    const std::size_t got = carried + TRY(ReadFull(fd.get(), buf.data() + carried, chunk + 1 - carried));
    if (got == 0) return seq == 0 ? send(0, "", true) : base::Status{};
    // An 8-byte file with size 4 ends at seq 1 with got 4, so a file that is an exact multiple
    // ends on a full last chunk, with no empty one after it.
    const bool last = got <= chunk;
    const std::size_t used = last ? got : chunk;
    TRY(send(seq, base::Base64Encode(std::string_view(buf).substr(0, used)), last));
    if (last) return {};
    // The extra byte already read becomes the start of the next chunk instead of being read again.
    buf[0] = buf[chunk];
    carried = 1;
  }
}

base::Status UploadBundle(const base::Context& ctx, natslink::Requester& requester,
                          const TokenSource& token, const std::string& job_id,
                          const std::string& path) {
  // token() is called for each chunk, so a token replaced mid-upload is used from the next chunk
  // on; the reply's content is not looked at, and only a failed request stops the upload.
  return ChunkFile(path, kChunkSize, [&](long long seq, std::string data, bool last) -> base::Status {
    auto [chunk_ctx, cancel] = base::WithTimeout(ctx, kRequestDeadline);
    nlohmann::json payload = {{"op", natslink::kOpUpload}, {"token", token()},
                              {"job_id", job_id},          {"seq", seq},
                              {"data", std::move(data)},   {"last", last}};
    TRY(requester.Request(chunk_ctx, natslink::CommandSubject(natslink::kOpUpload), payload));
    return {};
  });
}

base::Status DownloadChunks(const base::Context& ctx, natslink::Requester& requester,
                            const TokenSource& token, const std::string& job_id,
                            const DownloadLimits& limits, const ReceiveChunk& receive) {
  std::size_t total = 0;
  int empty_in_a_row = 0;
  for (long long seq = 0;; ++seq) {
    nlohmann::json reply;
    {
      // The block confines the deadline context to the request itself; decoding and receive run
      // after it ends.
      auto [chunk_ctx, cancel] = base::WithTimeout(ctx, kRequestDeadline);
      const nlohmann::json payload = {{"op", natslink::kOpDownload},
                                      {"token", token()},
                                      {"job_id", job_id},
                                      {"seq", seq}};
      reply = TRY(requester.Request(chunk_ctx, natslink::CommandSubject(natslink::kOpDownload),
                                    payload));
    }
    const auto data = reply.find("data");
    const auto last_it = reply.find("last");
    // Only a JSON true ends the download; a missing or non-boolean field counts as not last.
    const bool last = last_it != reply.end() && last_it->is_boolean() && last_it->get<bool>();
    // A missing, non-string or empty data field counts as an empty chunk.
    const bool has_data = data != reply.end() && data->is_string() && !data->get_ref<const std::string&>().empty();
    if (has_data) {
      const std::string bytes = TRY_WRAP(base::Base64Decode(data->get_ref<const std::string&>()),
                                         fmt::format("decode chunk {}", seq));
      total += bytes.size();
      // Checked before receive, so bytes beyond the limit are never handed on: with max 10, chunks
      // of 6 and 6 fail at the second with a total of 12.
      if (total > limits.max_bytes) {
        return base::Failf("{} larger than {} bytes", limits.what, limits.max_bytes);
      }
      TRY(receive(bytes));
      empty_in_a_row = 0;
    } else if (++empty_in_a_row > limits.max_empty_in_a_row && !last) {
      if (limits.max_empty_in_a_row == 0) return base::Failf("chunk {} is empty and not the last", seq);
      return base::Failf("chunks {} to {} are all empty", seq - limits.max_empty_in_a_row, seq);
    }
    if (last) return {};
  }
}

base::Status DownloadBundle(const base::Context& ctx, natslink::Requester& requester,
                            const TokenSource& token, const std::string& job_id,
                            const std::string& path) {
  const base::UniqueFd fd(CreateToWrite(path));
  if (fd.get() < 0) return base::Fail(base::SystemError("open", path, errno));
  // Each non-empty chunk is written straight to the file, so no more than one chunk is held in
  // memory.
  return DownloadChunks(ctx, requester, token, job_id, {"bundle", kMaxDownload, kMaxEmptyChunksInARow},
                        [&](std::string_view bytes) { return WriteAll(fd.get(), bytes, path); });
}

}  // namespace repojobs
