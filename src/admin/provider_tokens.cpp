/*
 * Assigns token files in the secrets folder to the providers sent with a save and writes the new
 * tokens. The constructor pairs each sent provider with the first unmatched configured one of the
 * same kind and base URL; a pair without a new token reuses that file, and every other sent
 * provider gets an unused provider-N.token path. Write then creates each new token's file
 * exclusively, taking another free name if one was grabbed meanwhile, and writes it atomically.
 * The destructor removes every file in created_.
 */
#include "admin/provider_tokens.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/files.h"

namespace admin {
namespace {

enum class Reserved { kMine, kTaken };

// Creates `path` empty, failing when it exists: two saves racing for the
// same name cannot both own it.
base::Result<Reserved> reserve(const std::string& path) {
  // "x" makes fopen fail with EEXIST on an existing file, so only one of two concurrent callers
  // gets kMine.
  std::FILE* file = std::fopen(path.c_str(), "wx");
  if (file == nullptr) {
    if (errno == EEXIST) return Reserved::kTaken;
    return base::Fail(base::SystemError("open", path, errno));
  }
  std::fclose(file);
  return Reserved::kMine;
}

bool sameHost(const config::Provider& configured, const SentProvider& sent) {
  return configured.kind == sent.kind && configured.base_url == sent.base_url;
}

}  // namespace

ProviderTokens::ProviderTokens(std::string secrets_dir,
                               const std::vector<config::Provider>& current,
                               const std::vector<SentProvider>& sent)
    : dir_(std::move(secrets_dir)), refs_(sent.size()) {
  for (const config::Provider& p : current) {
    if (!p.token_file.empty()) named_.push_back(p.token_file);
  }
  std::vector<bool> matched(current.size(), false);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    for (std::size_t j = 0; j < current.size(); ++j) {
      // Example: configured A and B share a host and two sent entries name it: the first takes A,
      // the second B.
      if (matched[j] || !sameHost(current[j], sent[i])) continue;
      matched[j] = true;
      if (sent[i].token.empty()) refs_[i] = current[j].token_file;
      break;
    }
  }
  for (std::string& ref : refs_) {
    if (!ref.empty()) continue;
    ref = freePath();
    named_.push_back(ref);
  }
}

ProviderTokens::~ProviderTokens() {
  for (const std::string& path : created_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::string ProviderTokens::freePath() const {
  // Counts up from 0 until a name is neither assigned in this object nor present on disk.
  for (int n = 0;; ++n) {
    std::string path = fmt::format("{}/provider-{}.token", dir_, n);
    std::error_code ec;
    if (std::ranges::find(named_, path) == named_.end() && !std::filesystem::exists(path, ec)) {
      return path;
    }
  }
}

base::Status ProviderTokens::Write(const std::vector<SentProvider>& sent) {
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].token.empty()) continue;
    while (TRY(reserve(refs_[i])) == Reserved::kTaken) {
      refs_[i] = freePath();  // another save took it since: the file exists now
    }
    created_.push_back(refs_[i]);
    TRY(base::WriteFileAtomic(refs_[i], sent[i].token, 0600));
  }
  return {};
}

}  // namespace admin
