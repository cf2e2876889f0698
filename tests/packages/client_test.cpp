// The registry client against the simulated registry behind the real TLS proxy.
#include "packages/client.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <random>

#include "packages/registry_site.hpp"
#include "platform/files.hpp"
#include "platform/httpclient/client.hpp"
#include "support/temp_dir.hpp"

namespace vost::packages {
namespace {

using namespace std::chrono_literals;
using vost::testing::RegistrySite;

// Deterministic pseudo-random content: each byte is the low byte of one mt19937 output, so a given
// seed always produces the same artifact and digest.
std::string bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Files in the store's final tree (blobs, and anything a failed write left beside them).
std::vector<std::string> stored(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // No sha256 directory means nothing was stored. The error_code overload keeps iteration from
  // throwing.
  if (!std::filesystem::exists(root + "/sha256")) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root + "/sha256", ec))
    if (!e.is_directory()) out.push_back(e.path().string());
  return out;
}

// Pull tests share one registry site per suite. The 3 MiB artifact is published once, and each
// test gets a fresh, empty CAS root.
class Pull : public vost::testing::RegistryTest {
 protected:
  static void SetUpTestSuite() {
    // If the site cannot start, nothing is published; RegistryTest::SetUp then skips every test.
    if (!Start()) return;
    artifact_ = bytes(3 << 20, 1);  // several reads and store buffers
    digest_ = site_->publish("1.2.3", artifact_);
  }
  void SetUp() override {
    RegistryTest::SetUp();
    // The base SetUp may have called GTEST_SKIP, which only returns from that function, so the
    // skip is checked here.
    if (IsSkipped()) return;
    root_ = dir_.file("cas");
    ::mkdir(root_.c_str(), 0700);
  }

  // A fresh Client per call lets each case change its own copy. A 1s low-speed limit ends the
  // stall fault quickly.
  Client client() const {
    return Client{.BaseURL = site_->base_url(), .Owner = RegistrySite::kOwner, .TokenFile = site_->token_file(),
                  .Root = root_, .HTTP = &http_, .Transfer = {.LowSpeedTime = 1s}};
  }
  // SHA256 is always the suite's digest_, whatever the version, which is how the 6.6.6 case gets a
  // mismatch.
  static Selection selection(const std::string& version = "1.2.3") {
    return {.Package = RegistrySite::kPackage, .Version = version, .Filename = RegistrySite::artifact_name(version),
            .Manifest = RegistrySite::kManifest, .SHA256 = digest_};
  }

  static inline std::string artifact_, digest_;
  vost::testing::TempDir dir_;
  std::string root_;
  httpclient::Client http_;
};

TEST_F(Pull, StreamsTheArtifactIntoTheStore) {
  auto pulled = client().Pull({}, selection());
  ASSERT_TRUE(pulled) << pulled.error().message;
  // Blobs are stored at root/sha256/<first two hex digits>/<digest>.
  EXPECT_EQ(pulled->ArtifactPath, root_ + "/sha256/" + digest_.substr(0, 2) + "/" + digest_);
  // The 8 MiB bound is above the 3 MiB artifact, so the whole file is read.
  EXPECT_EQ(files::read_bounded(pulled->ArtifactPath, 8 << 20).value(), artifact_);
  EXPECT_EQ(json::parse(pulled->Manifest).value(), boost::json::value(RegistrySite::manifest_for("1.2.3", digest_)));

  // Stored already: the same blob again, without a second copy.
  auto again = client().Pull({}, selection());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->ArtifactPath, pulled->ArtifactPath);
  // One file total: the repeated pull wrote no second copy and left no temporary file behind.
  EXPECT_EQ(stored(root_).size(), 1u);

  // Without a configured client, one is made for the pull.
  Client own = client();
  own.HTTP = nullptr;
  // With HTTP null, Pull makes its own client and still succeeds.
  EXPECT_TRUE(own.Pull({}, selection())) << "default client";
}

// Each case sets one fault and pulls. It checks the message and error kind, and that the store
// holds nothing, not even a partial blob.
TEST_F(Pull, RegistryFaultsLeaveNothingStored) {
  // One byte over kManifestLimit. Served without any fault, it is still rejected despite the 200
  // status.
  std::string big_manifest(kManifestLimit + 1, ' ');
  site_->put("9.9.9", RegistrySite::kManifest, big_manifest);
  site_->put("9.9.9", RegistrySite::artifact_name("9.9.9"), artifact_);
  // 6.6.6's published digest differs from the selection's digest_. The artifact downloads, but the
  // store's digest check refuses it.
  site_->publish("6.6.6", bytes(1000, 6));  // a manifest and artifact whose digest differs from the selection
  struct Case {
    std::string fault;
    std::string version;
    std::string message;  // the whole message, or its beginning when prefix is set
    ErrorKind kind;
    bool prefix = false;
  } cases[] = {
      {"unauthorized", "1.2.3", "pull manifest: package registry returned 401 Unauthorized", ErrorKind::unavailable},
      {"not-found manifest.json", "1.2.3", "pull manifest: package registry returned 404 Not Found",
       ErrorKind::not_found},
      {"not-found shop-api-1.2.3.tar.gz", "1.2.3", "pull artifact: package registry returned 404 Not Found",
       ErrorKind::not_found},
      {"chunked shop-api-1.2.3.tar.gz", "1.2.3", "pull artifact: package registry returned 200 OK",
       ErrorKind::unavailable},
      {"oversize shop-api-1.2.3.tar.gz", "1.2.3", "pull artifact: package registry returned 200 OK",
       ErrorKind::unavailable},
      {"chunked manifest.json", "1.2.3", "pull manifest: package registry returned 200 OK", ErrorKind::unavailable},
      {"", "9.9.9", "pull manifest: package registry returned 200 OK", ErrorKind::unavailable},
      {"short shop-api-1.2.3.tar.gz", "1.2.3", "store artifact: CAS blob ended before declared size: ",
       ErrorKind::unavailable, true},
      {"stall shop-api-1.2.3.tar.gz", "1.2.3", "store artifact: CAS blob ended before declared size: ",
       ErrorKind::timeout, true},
      {"redirect shop-api-1.2.3.tar.gz", "1.2.3", "pull artifact: ", ErrorKind::invalid, true},
      {"", "6.6.6", "store artifact: CAS blob digest does not match", ErrorKind::invalid},
  };
  for (const auto& tc : cases) {
    site_->fault(tc.fault);
    auto sel = selection(tc.version);
    auto pulled = client().Pull({}, sel);
    ASSERT_FALSE(pulled) << tc.fault;
    // Cases whose message ends in variable detail compare only the beginning.
    if (tc.prefix) EXPECT_TRUE(pulled.error().message.starts_with(tc.message)) << tc.fault << ": " << pulled.error().message;
    else EXPECT_EQ(pulled.error().message, tc.message) << tc.fault;
    EXPECT_TRUE(pulled.error().is(tc.kind)) << tc.fault << ": " << pulled.error().message;
    EXPECT_EQ(stored(root_), std::vector<std::string>{}) << tc.fault;
  }
}

TEST_F(Pull, StopTokenEndsAStalledDownload) {
  site_->fault("stall shop-api-1.2.3.tar.gz");
  Client slow = client();
  // With a 300s low-speed limit, the stop token is the only thing that can end the download.
  slow.Transfer.LowSpeedTime = 300s;  // only the stop token can end it
  std::stop_source stop;
  const auto before = site_->requests().size();
  auto pulling = std::async(std::launch::async, [&] { return slow.Pull({.Stop = stop.get_token()}, selection()); });
  // Manifest, then the artifact that stalls.
  for (int i = 0; i < 6000 && site_->requests().size() < before + 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(site_->requests().size(), before + 2);
  stop.request_stop();
  // Pull must return promptly, within 10s, once stop is requested.
  ASSERT_EQ(pulling.wait_for(10s), std::future_status::ready);
  auto pulled = pulling.get();
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().is(ErrorKind::cancelled)) << pulled.error().message;
  EXPECT_EQ(stored(root_), std::vector<std::string>{});
}

// Every case is refused by validation. The unchanged request count shows that no request reached
// the registry.
TEST_F(Pull, RefusesBeforeAnyRequest) {
  struct Case {
    const char* name;
    void (*change)(Selection&, Client&);
    std::string message;
  } cases[] = {
      {"upper-case digest", [](Selection& s, Client&) { s.SHA256 = "A" + s.SHA256.substr(1); }, "package digest is invalid"},
      {"short digest", [](Selection& s, Client&) { s.SHA256.pop_back(); }, "package digest is invalid"},
      {"version with slash", [](Selection& s, Client&) { s.Version = "1.2/../3"; }, "package selection is invalid"},
      {"empty manifest name", [](Selection& s, Client&) { s.Manifest.clear(); }, "package selection is invalid"},
      {"dotted package", [](Selection& s, Client&) { s.Package = ".hidden"; }, "package selection is invalid"},
      {"relative root", [](Selection&, Client& c) { c.Root = "cas"; }, "CAS root must be clean and absolute"},
      {"base URL with path", [](Selection&, Client& c) { c.BaseURL += "/forge"; },
       "pull manifest: package base URL is invalid"},
      {"plain http", [](Selection&, Client& c) { c.BaseURL = "http://localhost"; },
       "pull manifest: package base URL is invalid"},
  };
  const auto before = site_->requests().size();
  for (const auto& tc : cases) {
    Selection s = selection();
    Client c = client();
    tc.change(s, c);
    auto pulled = c.Pull({}, s);
    ASSERT_FALSE(pulled) << tc.name;
    EXPECT_EQ(pulled.error().message, tc.message) << tc.name;
  }
  EXPECT_EQ(site_->requests().size(), before);
}

// ReadSecret wants a clean absolute path to a regular, non-symlink file with no group access. A
// 4097-byte file is refused. The content is trimmed and must be a non-empty token with no inner
// whitespace; 2049 characters is refused.
TEST(ReadSecret, PrivateBoundedTokenFiles) {
  vost::testing::TempDir dir;
  ::symlink(dir.write("target", "token\n").c_str(), dir.file("link").c_str());
  struct Case {
    std::string path;
    std::string want;  // the token, or the error message
  } cases[] = {
      {dir.write("ok", "  tok-en_1\n"), "tok-en_1"},
      {dir.write("group", "token\n", 0640), "secret must be a private bounded regular file"},
      {dir.write("big", std::string(4097, 'a')), "secret must be a private bounded regular file"},
      {dir.file("link"), "secret must be a private bounded regular file"},
      {dir.file("missing"), "secret must be a private bounded regular file"},
      {dir.path(), "secret must be a private bounded regular file"},
      {dir.write("space", "tok en\n"), "secret file is invalid"},
      {dir.write("empty", " \n"), "secret file is invalid"},
      {dir.write("long", std::string(2049, 'a')), "secret file is invalid"},
      {"relative/token", "secret path must be clean and absolute"},
      {dir.path() + "/./ok", "secret path must be clean and absolute"},
  };
  for (const auto& tc : cases) {
    auto got = ReadSecret(tc.path);
    // Compares the token on success, or the error message on failure, in one expression.
    EXPECT_EQ(got ? *got : got.error().message, tc.want) << tc.path;
  }
}

}  // namespace
}  // namespace vost::packages
