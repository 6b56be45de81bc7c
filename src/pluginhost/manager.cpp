/*
 * Keeps the running plugin instances in line with the configuration and answers questions about
 * them. Sync compares the enabled entries with running_ and failed_, stops instances that are gone
 * or changed, and starts new ones through start. start uses prepare to resolve the bundle,
 * settings, egress rules, interpreter, uid and home directory before launching the child behind an
 * HTTP gate. mu_ guards running_, failed_ and the catalogue supplier and is held only briefly;
 * sync_mu_ serialises Sync and StopAll. Check and Log copy the instance pointer under mu_ and call
 * the plugin after releasing it.
 */
#include "pluginhost/manager.h"

#include <fmt/format.h>

#include "base/json.h"
#include "bundle/state_dir.h"
#include "pluginhost/interpreter.h"
#include "pluginhost/watermark.h"

namespace pluginhost {
namespace {

// The status text for an instance that could not be configured or prepared; it sits beside the
// plugin::Status texts.
constexpr std::string_view kFailed = "failed";

// Statuses in which the instance is still alive or retrying; any other status makes Sync restart
// even an unchanged entry.
bool Alive(plugin::Status status) {
  return status == plugin::Status::kRunning || status == plugin::Status::kStarting ||
         status == plugin::Status::kBackoff;
}

// Only the identity fields from the configuration; status, errors, egress and tools are filled in
// later by Sync, start, prepare or States.
InstanceReport ReportOf(const config::PluginInstance& entry) {
  return {.id = entry.id,
          .slug = entry.slug,
          .alias = entry.alias,
          .plugin = entry.plugin,
          .version = entry.version,
          .dev_project = entry.dev_project};
}

// A later credential with the same name overwrites an earlier one.
std::map<std::string, egress::Credential> CredentialsOf(const config::PluginInstance& entry) {
  std::map<std::string, egress::Credential> creds;
  for (const config::InstanceCredential& c : entry.credentials) {
    creds[c.name] = {.kind = c.kind,
                     .header = c.header,
                     .token = c.token,
                     .username = c.username,
                     .password = c.password};
  }
  return creds;
}

// The child's whole environment: nothing of the connector's own leaks in.
std::vector<std::string> EnvironmentOf(const config::PluginInstance& entry,
                                       const std::string& plugin_dir, const std::string& home,
                                       const std::string& settings) {
  // HOME and TMPDIR both point at the instance directory, and the settings reach the plugin as
  // JSON text in VORN_CONFIG.
  return {"PYTHONUNBUFFERED=1",      "PYTHONDONTWRITEBYTECODE=1", "HOME=" + home,
          "TMPDIR=" + home,          "PYTHONPATH=" + plugin_dir,  "VORN_INSTANCE=" + entry.id,
          "VORN_SLUG=" + entry.slug, "VORN_CONFIG=" + settings};
}

}  // namespace

struct PluginManager::Prepared {
  std::shared_ptr<plugin::Instance> inst;
  std::shared_ptr<egress::HTTPGate> gate;
};

PluginManager::PluginManager(const base::Context& base, std::string state_dir,
                             const bundle::Store& store, plugin::Privilege priv)
    : base_(base),
      state_dir_(std::move(state_dir)),
      store_(store),
      starter_{.priv = std::move(priv)},
      uids_(state_dir_ + "/instances/uids.json") {}

// Destroying the manager stops every running child; failed entries have no child to stop.
PluginManager::~PluginManager() {
  StopAll();
}

void PluginManager::stop(runningInstance& r) {
  r.inst->Stop();
  r.gate->Stop();
}

void PluginManager::Sync(const config::Config& cfg,
                         std::optional<std::filesystem::file_time_type> read_at) {
  // Held for the whole sync, so two syncs, or a sync and StopAll, never start or stop instances at
  // the same time.
  std::lock_guard syncing(sync_mu_);
  // A configuration read before the one already applied is ignored: with applied_ at t=10, a call
  // with read_at t=9 returns at once, and t=10 is applied again. Calls without read_at always
  // apply and leave applied_ unchanged.
  if (read_at) {
    if (applied_ && *read_at < *applied_) return;
    applied_ = read_at;
  }
  // Problems are keyed by instance id; an entry with a problem is recorded as failed and never
  // started.
  const std::map<std::string, std::string> problems = cfg.InstanceProblems();
  std::map<std::string, const config::PluginInstance*> wanted;
  for (const config::PluginInstance& entry : cfg.plugins) {
    // Only enabled entries are wanted, so a disabled one is stopped like a removed one. With
    // duplicate ids, the later entry wins.
    if (entry.IsEnabled()) wanted[entry.id] = &entry;
  }
  std::vector<runningInstance> ended;
  {
    std::lock_guard lock(mu_);
    // Removed instances are moved out under mu_ and stopped only after it is released.
    std::erase_if(running_, [&](auto& item) {
      if (wanted.contains(item.first)) return false;
      ended.push_back(std::move(item.second));
      return true;
    });
    // Failed records of unwanted ids are simply dropped; they have no child.
    std::erase_if(failed_, [&](const auto& item) { return !wanted.contains(item.first); });
  }
  // Stopping waits for each child's exit: lookups go on meanwhile.
  for (runningInstance& r : ended) stop(r);

  for (const auto& [id, entry] : wanted) {
    const std::string fingerprint = entry->Fingerprint();
    std::optional<runningInstance> replaced;
    {
      std::lock_guard lock(mu_);
      auto current = running_.find(id);
      // A problem takes precedence: its report goes to failed_, and a running instance under the
      // same id is still taken out and stopped below.
      if (auto problem = problems.find(id); problem != problems.end()) {
        InstanceReport report = ReportOf(*entry);
        report.status = kFailed;
        report.last_error = problem->second;
        failed_[id] = std::move(report);
      } else if (current != running_.end() && current->second.fingerprint == fingerprint &&
                 Alive(current->second.inst->State().status)) {
        // The alias is not part of the fingerprint: renaming never restarts.
        current->second.report.alias = entry->alias;
        continue;
      }
      // Reached for a problem, a changed fingerprint or a dead instance: the old instance leaves
      // running_ under mu_ and is stopped outside it.
      if (current != running_.end()) {
        replaced = std::move(current->second);
        running_.erase(current);
      }
    }
    if (replaced) stop(*replaced);
    // start runs without mu_ held, because preparing can take seconds while interpreters are asked
    // for their versions.
    if (!problems.contains(id)) start(*entry, fingerprint);
  }
}

// The report is taken by value and overwrites any earlier failed record for the same id.
void PluginManager::fail(InstanceReport report, const base::Error& error) {
  report.status = kFailed;
  report.last_error = error.message();
  std::lock_guard lock(mu_);
  failed_[report.id] = std::move(report);
}

void PluginManager::start(const config::PluginInstance& entry, const std::string& fingerprint) {
  // Before anything else, so that even an instance that cannot start yet
  // never replays the events from before it was configured.
  seedInstanceWatermark(state_dir_, entry.id);
  InstanceReport report = ReportOf(entry);
  auto prepared = prepare(entry, report);
  // A preparation error leaves only a failed_ record; no running_ entry is made.
  if (!prepared) return fail(std::move(report), prepared.error());
  const base::Status started = prepared->inst->Start(base_);
  // A failed Start still puts the instance in running_, with its current status and the error, so
  // States reports it from the instance afterwards.
  if (started) {
    report.status = plugin::StatusText(plugin::Status::kRunning);
  } else {
    report.status = plugin::StatusText(prepared->inst->State().status);
    report.last_error = started.error().message();
  }
  std::lock_guard lock(mu_);
  // Any failed record for this id goes, since the id now has a running entry.
  failed_.erase(entry.id);
  running_[entry.id] = {.inst = std::move(prepared->inst),
                        .gate = std::move(prepared->gate),
                        .fingerprint = fingerprint,
                        .report = std::move(report)};
}

base::Result<PluginManager::Prepared> PluginManager::prepare(const config::PluginInstance& entry,
                                                             InstanceReport& report) {
  // Each early return here becomes a failed report in start, keeping whatever fields were already
  // set, such as withdrawn or egress.
  const bundle::Installed installed = TRY(store_.Resolve(entry.plugin, entry.version));
  TRY(store_.CheckIntegrity(installed));
  const bundle::Manifest& manifest = installed.manifest;
  // A blocked version still starts unless it is critical; either way, the reason shows in the
  // report.
  if (auto reason = store_.Blocked(manifest.name, manifest.version)) {
    report.withdrawn = *reason;
    if (store_.IsCritical(manifest.name, manifest.version)) {
      return base::Failf("version withdrawn: {}", *reason);
    }
  }
  // Manifest defaults are merged in before validation, so a setting missing from the entry is
  // checked with its default value.
  const config::ValueMap settings = manifest.WithDefaults(entry.config);
  TRY_WRAP(manifest.ValidateConfig(settings), "settings");
  const std::vector<bundle::ResolvedEgress> rules = TRY(manifest.ResolveEgress(settings));
  for (const bundle::ResolvedEgress& rule : rules) report.egress.push_back(rule.Label());
  // May run several interpreters to ask their versions, up to 1 s each.
  const std::string python = Runtime();
  // A connector that cannot isolate plugins starts none, whatever the
  // interpreter: the start below reports that reason instead (on Windows,
  // for every instance).
  if (python.empty() && starter_.priv.can_switch_uid) {
    // The message, in Russian, names the minimum Python version and the runtime directory to
    // deploy into.
    return base::Failf(
        "плагину не на чем работать: нужен Python {}.{} или новее, доступный пользователю "
        "подключения (интеграция работает под собственным пользователем ОС, поэтому "
        "интерпретатор в домашнем каталоге root ей не подходит). Поставьте его пакетным "
        "менеджером или разверните среду в {}",
        kMinPython.major, kMinPython.minor, RuntimeDir());
  }
  // The uid comes from the uid table by instance id, and the child's gid is set equal to it below.
  const std::uint32_t uid = TRY(uids_.For(entry.id));
  // A connector that cannot run plugins under their own users keeps the
  // directory its own: the start below then reports the isolation refusal
  // instead of every instance failing on the hand-over.
  const std::uint32_t owner = starter_.priv.can_switch_uid ? uid : 0;
  const std::string home = TRY(bundle::PrepareInstanceDir(state_dir_, entry.id, owner, owner));
  // The gate gets the resolved egress rules and the entry's credentials; the child reaches it
  // through the handler passed to the Instance.
  auto gate = egress::NewHTTPGate(rules, CredentialsOf(entry), nullptr);
  const std::string settings_text = base::DumpJSON(nlohmann::json(settings));
  // The child runs the interpreter on the manifest's entry file in the bundle directory, with the
  // instance home as its working directory and only the environment built above.
  plugin::InstanceConfig cfg{
      .guid = entry.id,
      .slug = entry.slug,
      .spec = {.path = python,
               .args = {installed.dir + "/" + manifest.entry},
               .dir = home,
               .env = EnvironmentOf(entry, installed.dir, home, settings_text),
               .uid = uid,
               .gid = uid}};
  auto inst = std::make_shared<plugin::Instance>(starter_, gate->Handler(nullptr), std::move(cfg));
  return Prepared{std::move(inst), std::move(gate)};
}

// Replaces any earlier supplier; Catalogue and Reports call it later.
void PluginManager::WithCatalogue(CatalogueSupplier supplier) {
  std::lock_guard lock(mu_);
  catalogue_ = std::move(supplier);
}

std::optional<catalog::Index> PluginManager::Catalogue() const {
  CatalogueSupplier supplier;
  {
    std::lock_guard lock(mu_);
    supplier = catalogue_;
  }
  // The supplier is copied under mu_ and called outside it; with no supplier, the result is
  // nullopt.
  return supplier ? supplier() : std::nullopt;
}

std::vector<InstanceReport> PluginManager::Reports() const {
  // States takes mu_ itself, so it runs before the lock below, not inside it.
  std::vector<InstanceReport> out = States();
  std::optional<catalog::Index> index;
  {
    std::lock_guard lock(mu_);
    if (catalogue_) index = catalogue_();
  }
  if (index) {
    // Each report's latest is whatever the index gives for its plugin and version.
    for (InstanceReport& report : out) report.latest = index->Update(report.plugin, report.version);
  }
  return out;
}

std::vector<InstanceReport> PluginManager::States() const {
  std::vector<InstanceReport> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : running_) {
    InstanceReport report = r.report;
    // The live state overrides the stored status and restarts; a stored last_error is kept when
    // the instance reports none.
    const plugin::State state = r.inst->State();
    report.status = plugin::StatusText(state.status);
    report.restarts = state.restarts;
    if (!state.last_error.empty()) report.last_error = state.last_error;
    for (const plugin::Tool& tool : r.inst->Tools()) {
      report.tools.push_back(tool.name);
      if (tool.read_only) report.read_only.push_back(tool.name);
      if (tool.vision) report.vision.push_back(tool.name);
    }
    out.push_back(std::move(report));
  }
  for (const auto& [id, report] : failed_) out.push_back(report);
  // A stable sort by slug: reports with equal slugs keep their order, with running ones before
  // failed ones.
  std::stable_sort(out.begin(), out.end(), [](const InstanceReport& a, const InstanceReport& b) {
    return a.slug < b.slug;
  });
  return out;
}

// A linear search by slug among running instances; the first match in id order wins, and the
// result is null when there is none.
std::shared_ptr<plugin::Instance> PluginManager::Instance(std::string_view slug) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : running_) {
    if (r.report.slug == slug) return r.inst;
  }
  return nullptr;
}

std::shared_ptr<plugin::Instance> PluginManager::InstanceOf(
    const config::PluginInstance& entry) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(entry.id);
  // An id match alone is not enough: a running instance whose slug differs from the entry's gives
  // null.
  if (it == running_.end() || it->second.report.slug != entry.slug) return nullptr;
  return it->second.inst;
}

base::Result<nlohmann::json> PluginManager::Check(const base::Context& ctx,
                                                  const std::string& id) const {
  std::shared_ptr<plugin::Instance> inst;
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) {
      inst = it->second.inst;
    } else if (auto failed = failed_.find(id); failed != failed_.end()) {
      // A failed instance answers with its stored error text, and no call is made.
      return base::Fail(base::Error(failed->second.last_error));
    } else {
      return base::Failf("instance {} is not running", id);
    }
  }
  nlohmann::json answer = TRY(inst->Call(ctx, "vorn/check", nlohmann::json::object()));
  // Anything but a JSON object, such as null or an array, becomes an error naming its type.
  if (!answer.is_object())
    return base::Failf("vorn/check: the plugin answered {}, not an object", answer.type_name());
  return answer;
}

std::vector<plugin::LogLine> PluginManager::Log(const std::string& id) const {
  std::shared_ptr<plugin::Instance> inst;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    // An unknown or failed id gives an empty log.
    if (it == running_.end()) return {};
    inst = it->second.inst;
  }
  return inst->Log();
}

void PluginManager::StopAll() {
  // Holding sync_mu_ keeps a Sync from starting instances while they are being stopped; failed_ is
  // left as it is.
  std::lock_guard syncing(sync_mu_);
  std::map<std::string, runningInstance> all;
  {
    std::lock_guard lock(mu_);
    // Swapping empties running_ at once, so lookups find no instances while the children stop.
    all.swap(running_);
  }
  for (auto& [id, r] : all) stop(r);
}

std::string PluginManager::Runtime() const {
  // Asked anew on each call, so an interpreter deployed later is found at the next start.
  return interpreter(state_dir_);
}

std::string PluginManager::RuntimeDir() const {
  return runtimeDir(state_dir_);
}

}  // namespace pluginhost
