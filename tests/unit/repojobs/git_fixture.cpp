#include "git_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "provider/httpx.h"

namespace repojobs_test {

std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing_support::RunProgram(argv, {{"GIT_AUTHOR_NAME", "t"},
                                              {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                              {"GIT_COMMITTER_NAME", "t"},
                                              {"GIT_COMMITTER_EMAIL", "t@example.com"}});
  EXPECT_EQ(r.exit_code, 0) << "git " << args[0] << ": " << r.err;
  return r.out;
}

GitHost::GitHost(GitHostOptions options) {
  const std::string port_file = work_.File("port");
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(GITHOST_SCRIPT),
                                   "--port-file",      port_file,
                                   "--prefix",         options.prefix,
                                   "--git-root",       root_.path(),
                                   "--git-kind",       options.kind,
                                   "--git-delay",      std::to_string(options.delay_seconds)};
  if (options.echo_credentials) argv.push_back("--echo-credentials");
  host_ = std::make_unique<testing_support::Child>(
      argv, std::map<std::string, std::string>{{"GITHOST_TOKEN", options.token}});
  for (int i = 0; i < 200 && !std::filesystem::exists(port_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  root_url_ = "http://127.0.0.1:" + base::ReadFile(port_file).value_or("0");
  base_ = root_url_ + options.prefix;
}

void GitHost::CreateEmptyRepo(const std::string& path) const {
  std::filesystem::create_directories(Bare(path));
  Git(Bare(path), {"init", "-q", "--bare"});
}

void GitHost::CreateRepo(std::size_t filler_bytes, const std::string& path) const {
  const std::string src = work_.File("src");
  std::filesystem::create_directories(src);
  Git(src, {"init", "-q", "-b", "main"});
  work_.Write("src/README", "hello\n");
  if (filler_bytes > 0) work_.Write("src/filler.bin", base::RandomBytes(filler_bytes).value());
  Git(src, {"add", "."});
  Git(src, {"commit", "-q", "-m", "first"});
  Git(src, {"tag", "v1"});
  Git(src, {"checkout", "-q", "-b", "dev"});
  work_.Write("src/dev.txt", "dev\n");
  Git(src, {"add", "."});
  Git(src, {"commit", "-q", "-m", "dev work"});
  Git(src, {"tag", "-a", "v2", "-m", "two"});
  Git(src, {"checkout", "-q", "main"});
  std::filesystem::create_directories(std::filesystem::path(Bare(path)).parent_path());
  Git(root_.path(), {"clone", "-q", "--bare", src, Bare(path)});
}

nlohmann::json GitHost::Requests() const {
  auto r = provider::httpx::DoJSON(base::Context::Background(), {}, "GET", root_url_ + "/_requests",
                                   std::nullopt, {});
  return base::ParseJSON(r.value().body).value();
}

bool AnyCmdlineHolds(const std::string& text) {
  // Processes come and go while /proc is read: no error may throw.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Not a stream: libstdc++'s file buffer throws when the read fails
    // because the process has just ended.
    const auto cmdline = base::ReadFile((entry.path() / "cmdline").string());
    if (cmdline && cmdline->find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace repojobs_test
