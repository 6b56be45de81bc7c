#include "pluginhost/watermark.h"

#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "bundle/tree_files.h"

namespace pluginhost {
namespace {

// A watermark is one timestamp; anything longer was not written by us.
constexpr std::size_t kMaxWatermarkBytes = 4096;

std::string Now() {
  return base::FormatRFC3339(std::chrono::system_clock::now());
}

base::Status Save(const std::string& state_dir, const std::string& id, const std::string& value) {
  TRY(base::MakeDirAll(state_dir + "/instances", 0755));
  TRY(base::MakeDirAll(state_dir + "/instances/" + id, 0700));
  // A fresh temporary name, created exclusively, and a rename that replaces
  // whatever stands at the name: nothing the plugin plants there is followed.
  return base::WriteFileAtomic(instanceWatermarkPath(state_dir, id), value, 0600);
}

}  // namespace

std::string instanceWatermarkPath(const std::string& state_dir, const std::string& id) {
  return state_dir + "/instances/" + id + "/watermark";
}

void seedInstanceWatermark(const std::string& state_dir, const std::string& id) {
  if (bundle::statNode(instanceWatermarkPath(state_dir, id))) return;
  saveInstanceWatermark(state_dir, id, Now());
}

base::Result<std::string> loadInstanceWatermark(const std::string& state_dir,
                                                const std::string& id) {
  auto text = base::ReadFile(instanceWatermarkPath(state_dir, id), kMaxWatermarkBytes,
                             base::FinalLink::kRefuse);
  if (!text) {
    if (text.error().Is(base::kNotExist)) return Now();
    return base::Fail(text.error());
  }
  const std::string_view value = base::TrimSpace(*text);
  if (!base::ParseRFC3339(value)) return Now();
  return std::string(value);
}

void saveInstanceWatermark(const std::string& state_dir, const std::string& id,
                           const std::string& value) {
  if (auto saved = Save(state_dir, id, value); !saved) {
    base::Log("plugin {}: persist watermark: {}", id, saved.error().message());
  }
}

std::string highWatermark(const std::string& loaded, const std::vector<WatermarkStep>& steps) {
  const auto start = base::ParseRFC3339(loaded);
  if (!start) return loaded;
  // The earliest event still to come again bounds how far the mark may go.
  std::optional<base::SysTime> bound;
  for (const WatermarkStep& step : steps) {
    if (step.handled) continue;
    const auto at = base::ParseRFC3339(step.at);
    if (!at) return loaded;
    if (!bound || *at < *bound) bound = *at;
  }
  base::SysTime high = *start;
  for (const WatermarkStep& step : steps) {
    if (!step.handled) continue;
    const auto at = base::ParseRFC3339(step.at);
    if (at && *at > high && (!bound || *at < *bound)) high = *at;
  }
  return high == *start ? loaded : base::FormatRFC3339(high);
}

}  // namespace pluginhost
