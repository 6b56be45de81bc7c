// Where the setup save keeps each git provider's token.
//
// A provider sent without a token keeps the token file of the configured
// provider it stands for: the first not yet matched one of the same kind and
// base URL (not the one at the same position, so removing a provider moves
// no token to another host). A new token goes to a file "provider-<n>.token"
// of the secrets folder that no configured provider names and that does not
// exist yet: a save refused afterwards removes the files it created and so
// leaves every file as it was.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace admin {

// One provider of a save request.
struct SentProvider {
  std::string kind{};
  std::string base_url{};
  std::string token{};  // empty: keep the stored one
  std::vector<std::string> repos{};
};

// The token files a save uses; removes the files it created unless kept.
class ProviderTokens {
 public:
  ProviderTokens(std::string secrets_dir, const std::vector<config::Provider>& current,
                 const std::vector<SentProvider>& sent);
  ProviderTokens(const ProviderTokens&) = delete;
  ProviderTokens& operator=(const ProviderTokens&) = delete;
  ~ProviderTokens();

  // The token file reference of every sent provider, in order. Before Write,
  // providers with a new token name a file that Write may still move.
  const std::vector<std::string>& References() const { return refs_; }
  // Writes every new token (mode 0600) to a file created for it alone.
  base::Status Write(const std::vector<SentProvider>& sent);
  // The save went through: the created files stay.
  void Keep() { created_.clear(); }

 private:
  // The lowest-numbered provider file that is neither named nor on disk.
  std::string freePath() const;

  std::string dir_;
  std::vector<std::string> named_;    // files the configuration or this save names
  std::vector<std::string> refs_;
  std::vector<std::string> created_;  // removed by the destructor
};

}  // namespace admin
