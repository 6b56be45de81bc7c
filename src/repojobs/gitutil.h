// Running `git` for the repository jobs.
//
// Credentials never reach a command line, where every local user can read
// them (/proc/<pid>/cmdline): the user information of a remote URL becomes an
// "Authorization: Basic" header and, with the host's own settings, reaches
// git through its environment (GIT_CONFIG_COUNT/KEY/VALUE). The remote stored
// in a clone therefore carries no token either. Errors show the arguments
// with each setting's name only, URLs without user information, and git's
// standard error with every credential replaced by "xxxxx".
//
// git never asks a person (no terminal prompt, no credential helper) and
// gives up on a transfer that stalls; the context bounds every run.
// All functions are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace repojobs::gitutil {

// git could not be started at all (not installed, not on the search path).
inline constexpr base::Sentinel kCannotRunGit{"cannot run git"};

// Settings are "name=value" texts, as the providers give them.
using Settings = std::vector<std::string>;

// Runs git in `dir` (empty: the process's own) and returns its standard
// output; failure reads "git <args>: <standard error or exit>", or
// "cannot run git: ..." (kCannotRunGit) when git does not start.
base::Result<std::string> Run(const base::Context& ctx, const std::string& dir,
                              const std::vector<std::string>& args, const Settings& settings = {});

// `settings` plus the authorisation header that the user information of
// `url` stands for: what a later push or fetch on a clone of `url` needs,
// since the clone's remote keeps no credentials.
Settings WithCredentialsOf(const std::string& url, Settings settings);

base::Status MirrorClone(const base::Context& ctx, const std::string& url, const std::string& dir,
                         const Settings& settings);
base::Status Clone(const base::Context& ctx, const std::string& url, const std::string& dir,
                   const Settings& settings);
base::Status Push(const base::Context& ctx, const std::string& dir, const std::string& remote,
                  const std::string& branch, const Settings& settings);

// Refuses a branch name that git would read as an option or a forced
// refspec, or that `git check-ref-format --branch` refuses.
base::Status CheckBranch(const base::Context& ctx, const std::string& name);

// `text` with URL user information and every one of `secrets` replaced.
std::string Redact(std::string text, const std::vector<std::string>& secrets);

}  // namespace repojobs::gitutil
