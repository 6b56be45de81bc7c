// An instance's event watermark: the time up to which its events have been
// dealt with, in <state_dir>/instances/<id>/watermark. The directory belongs
// to the plugin's own user, so the file is never read through a link, and it
// is replaced whole by a rename.
#pragma once

#include <string>

namespace pluginhost {

std::string instanceWatermarkPath(const std::string& state_dir, const std::string& id);

// Writes the current time when the instance has no watermark yet, so that a
// new instance never replays older events; an existing one is kept.
void seedInstanceWatermark(const std::string& state_dir, const std::string& id);

// Replaces the watermark with `value`; a failure is logged as
// "plugin <id>: persist watermark: ...".
void saveInstanceWatermark(const std::string& state_dir, const std::string& id,
                           const std::string& value);

}  // namespace pluginhost
