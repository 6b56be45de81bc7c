// An instance's event watermark: the time up to which its events have been
// dealt with, in <state_dir>/instances/<id>/watermark. The directory belongs
// to the plugin's own user, so the file is never read through a link, and it
// is replaced whole by a rename.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pluginhost {

std::string instanceWatermarkPath(const std::string& state_dir, const std::string& id);

// Writes the current time when the instance has no watermark yet, so that a
// new instance never replays older events; an existing one is kept.
void seedInstanceWatermark(const std::string& state_dir, const std::string& id);

// The watermark as it stands in the file (any zone offset kept, so a plugin
// gets back what it wrote). A missing file or text that is not an RFC 3339
// time counts as the current time; any other read error is returned, so the
// caller skips the instance rather than jumping its watermark to now.
base::Result<std::string> loadInstanceWatermark(const std::string& state_dir,
                                                const std::string& id);

// Replaces the watermark with `value`; a failure is logged as
// "plugin <id>: persist watermark: ...".
void saveInstanceWatermark(const std::string& state_dir, const std::string& id,
                           const std::string& value);

// One event of a poll as the watermark sees it: its time as the plugin wrote
// it, and whether it was dealt with (forwarded, or skipped as invalid).
struct WatermarkStep {
  std::string at;
  bool handled = false;
};

// Where the watermark may move after a poll that started from `loaded`: to
// the latest handled event earlier than every event left unhandled, so the
// next poll (which asks for events after the watermark) asks again for each
// of those. Times are compared as instants, whatever their zone offsets. An
// unhandled event whose time cannot be read holds the watermark where it
// was; a handled one that cannot be read does not move it. An advanced
// watermark is written in UTC; otherwise `loaded` is returned as it is.
std::string highWatermark(const std::string& loaded, const std::vector<WatermarkStep>& steps);

}  // namespace pluginhost
