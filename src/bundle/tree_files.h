// What the plugin store (and the plugin host and publisher beside it) does
// to files and folders the system's own way: listing a folder, looking at an
// entry without following a link, opening and creating files that are never
// links, making folders and setting modes and owners. A bundle's tree holds
// only folders and regular files, so a link found in it is never followed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace bundle {

enum class NodeType { kDirectory, kFile, kOther };  // kOther: a link, a device...

struct Node {
  NodeType type = NodeType::kOther;
  unsigned mode = 0;       // permission bits (0777)
  std::uint64_t size = 0;  // of a file, in bytes
};

// The names in `dir` but "." and "..", in no particular order.
base::Result<std::vector<std::string>> listNames(const std::string& dir);

// What `path` is; a link is looked at itself, not followed.
base::Result<Node> statNode(const std::string& path);

// Opens `path` for reading; a link there is refused.
base::Result<base::UniqueFd> openNoFollow(const std::string& path);

// Creates the new file `path` for writing with mode 0644 whatever the
// umask; anything already there, a link included, is an error.
base::Result<base::UniqueFd> createFile(const std::string& path);

// Creates the folder `path` with mode 0755 whatever the umask. False, with
// nothing changed, when a folder (not a link to one) is there already;
// anything else in the way is an error.
base::Result<bool> makeDir(const std::string& path);

// Sets the mode of `path`; errors read "chmod <path>: <reason>".
base::Status setMode(const std::string& path, unsigned mode);

// Moves the folder `from` to `to`, which must not exist yet; errors read
// "rename <from> <to>: <reason>".
base::Status renameDir(const std::string& from, const std::string& to);

// Gives `path` to user `uid` and group `gid`, each only when it is not 0;
// errors read "chown <path>: <reason>".
base::Status setOwner(const std::string& path, std::uint32_t uid, std::uint32_t gid);

}  // namespace bundle
