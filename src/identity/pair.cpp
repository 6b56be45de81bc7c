/*
 * Exchanges a one-time code for a connector identity. First it makes sure the state directory can
 * be written. Then it generates a key, connects a guest link, and sends a claim with the public
 * key, label and code. The reply's fields go into a State, which is saved only when the connector
 * id and both tokens are present. A report carrying the new access token and the configured
 * repositories follows; if it fails, the failure is only logged. ReposFor builds that repository
 * list, and TextOf reads reply fields without throwing.
 */
#include "identity/pair.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "identity/identity.h"
#include "identity/state.h"
#include "natslink/link.h"
#include "natslink/service.h"

namespace identity {
namespace {

using namespace std::chrono_literals;

// Bounds the guest connection, and separately the one context shared by the claim and the report.
constexpr base::Duration kPairTimeout = 30s;

// A code is spent by the claim, so a state directory that cannot take the
// identity must fail before it: create it and write a scratch file there.
base::Status CheckStateDirWritable(const std::string& dir) {
  // Runs before Identity::Generate and the claim, so a failure here leaves the code unspent.
  TRY_WRAP(MakeStateDir(dir), "mkdir state dir");
  // Never committed: the scratch file goes when `probe` does.
  auto probe = base::AtomicFile::Create(dir + "/.write-test", 0600);
  if (!probe) return base::Fail(probe.error().Wrap("state dir is not writable"));
  TRY_WRAP(probe->Write("x"), "state dir is not writable");
  return {};
}

// A missing key or a non-string value reads as empty. The check before Save then rejects that for
// connector_id, access and refresh; org may stay empty.
std::string TextOf(const nlohmann::json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json ReposFor(const config::Config& cfg) {
  // Pushing onto a JSON null turns it into an array, so one repo gives a one-element array and
  // none leaves null.
  nlohmann::json repos = nullptr;
  for (const auto& provider : cfg.providers) {
    for (const auto& repo : provider.repos) {
      repos.push_back({{"provider", provider.kind},
                       {"base_url", provider.base_url},
                       {"repo", repo},
                       {"has_creds", true}});
    }
  }
  return repos;
}

base::Status Pair(const config::Config& cfg, const std::string& code, const std::string& label,
                  const std::string& version) {
  TRY(CheckStateDirWritable(cfg.state_dir));
  const Identity id = Identity::Generate();
  auto link = TRY(natslink::ConnectGuest(cfg.middleware_url, kPairTimeout));
  // The 30 seconds run from here, after the connect, and cover both requests together.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPairTimeout);

  const nlohmann::json claim = {
      {std::string(natslink::kKeyOp), natslink::kOpClaim},
      {"pubkey", id.PubB64()},
      {"label", label},
      {"code", code},
  };
  auto reply = link->Request(ctx, natslink::CommandSubject(natslink::kOpClaim), claim);
  if (!reply) return base::Fail(reply.error().Wrap("claim"));
  // The raw 32-byte seed is stored Base64URL-encoded, the form State::GetIdentity decodes.
  State state{
      .seed = base::Base64URLEncode(id.Seed()),
      .connector_id = TextOf(*reply, "connector_id"),
      .org = TextOf(*reply, "org"),
      .access = TextOf(*reply, "access"),
      .refresh = TextOf(*reply, "refresh"),
  };
  if (state.connector_id.empty() || state.access.empty() || state.refresh.empty()) {
    return base::Failf("incomplete claim response");
  }
  // Saved before the report, so a failed report still leaves a paired identity on disk.
  TRY(Save(cfg.state_dir, state));

  const nlohmann::json report = {
      {std::string(natslink::kKeyOp), natslink::kOpReport},
      {std::string(natslink::kKeyToken), state.access},
      {"repos", ReposFor(cfg)},
      {"version", version},
  };
  if (auto sent = link->Request(ctx, natslink::CommandSubject(natslink::kOpReport), report); !sent) {
    base::Log("initial report failed (will retry on run): {}", sent.error().message());
  }
  base::Log("paired: connector {} in org {}", state.connector_id, state.org);
  return {};
}

}  // namespace identity
