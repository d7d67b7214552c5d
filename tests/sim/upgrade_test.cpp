// upgrade: where files go, how NEW and APPEND act, and every refusal leaving
// the files as they were.
#include <vector>

#include "common/crypto/sha256.h"
#include "common/serve/sliced_requests.h"
#include "sim_test_support.h"

namespace tessadon_test {
namespace {

// As the status report shows bytes.
std::string Hex(const std::string& bytes) { return tessadon::tools::ToHex(bytes); }

// Tests use Code when the server should answer with an upgrade code, and Send when the call itself
// should be refused with a gRPC status.
class UpgradeTest : public LoggedInSim {
 protected:
  // Writes the code only when the call succeeds. After a refusal it is untouched, so callers that
  // expect one may pass an uninitialized variable as long as they read only the status.
  grpc::Status Send(const pb::UpgradeRequest& request, pb::UpgradeResponse::UpgradeCode* code) {
    pb::UpgradeResponse response;
    grpc::Status status = Get(&Stub::upgrade, request, &response);
    if (status.ok()) *code = response.code();
    return status;
  }
  // A failed call is recorded as a test failure but still returns the initial OK, so look at the
  // status message first when a test breaks.
  pb::UpgradeResponse::UpgradeCode Code(const pb::UpgradeRequest& request) {
    pb::UpgradeResponse::UpgradeCode code = pb::UpgradeResponse::OK;
    grpc::Status status = Send(request, &code);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return code;
  }
  // Reads the file straight from the state folder, not through the server. A missing file reads as
  // "", the same as an empty one, so tests for absence use exists instead.
  std::string OnDisk(const std::string& area, const std::string& name) {
    return ReadWholeFile(state_.path() / area / name);
  }
};

TEST_F(UpgradeTest, NewStartsAFileAppendExtendsItAndModelsLiveApart) {
  Start();
  EXPECT_EQ(Code(UpgradeChunk("fw.bin", "part one|", false)), pb::UpgradeResponse::OK);
  EXPECT_EQ(Code(UpgradeChunk("fw.bin", "part two|", true)), pb::UpgradeResponse::OK);
  // An empty append is accepted and leaves the contents as they are.
  EXPECT_EQ(Code(UpgradeChunk("fw.bin", "", true)), pb::UpgradeResponse::OK);
  EXPECT_EQ(OnDisk("files", "fw.bin"), "part one|part two|");
  // The last argument selects the models area. The same name there must leave the copy under files
  // alone.
  EXPECT_EQ(Code(UpgradeChunk("fw.bin", "model", false, true)), pb::UpgradeResponse::OK);
  EXPECT_EQ(OnDisk("models", "fw.bin"), "model");
  EXPECT_EQ(OnDisk("files", "fw.bin"), "part one|part two|");
  // Starting anew over an existing file drops all of its 18 old bytes, not just the first 8.
  EXPECT_EQ(Code(UpgradeChunk("fw.bin", "replaced", false)), pb::UpgradeResponse::OK);
  EXPECT_EQ(OnDisk("files", "fw.bin"), "replaced");

  // The digest may come as its hexadecimal text.
  pb::UpgradeRequest hex = UpgradeChunk("fw.bin", "+hex", true);
  // UpgradeChunk has already filled in the raw digest; this swaps in its text form.
  hex.set_sha256(Hex(hex.sha256()));
  EXPECT_EQ(Code(hex), pb::UpgradeResponse::OK);
  EXPECT_EQ(OnDisk("files", "fw.bin"), "replaced+hex");

  // Left unset on purpose: Send does not write it when the call is refused.
  pb::UpgradeResponse::UpgradeCode code;
  grpc::Status status = Send(UpgradeChunk("missing.bin", "x", true), &code);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "files" / "missing.bin"));

  nlohmann::json uploads = StateOf(state_.path())["uploads"];
  EXPECT_EQ(uploads["files"][0]["name"], "fw.bin");
  // "replaced" and "+hex" make 8 + 4 = 12 bytes, so the report counts the file as it now stands,
  // not all that was ever sent.
  EXPECT_EQ(uploads["files"][0]["bytes"], 12);
  EXPECT_EQ(uploads["models"][0]["bytes"], 5);
}

TEST_F(UpgradeTest, DigestMismatchAnswersShaErrorAndWritesNothing) {
  Start();
  ASSERT_EQ(Code(UpgradeChunk("fw.bin", "good", false)), pb::UpgradeResponse::OK);
  for (bool append : {false, true}) {
    pb::UpgradeRequest bad = UpgradeChunk("fw.bin", "evil", append);
    // A well-formed digest of different data, so the chunk gets as far as the comparison. The text
    // form below must fail in the same way.
    bad.set_sha256(Digest("other"));
    EXPECT_EQ(Code(bad), pb::UpgradeResponse::SHA_ERROR);
    bad.set_sha256(Hex(Digest("other")));
    EXPECT_EQ(Code(bad), pb::UpgradeResponse::SHA_ERROR);
  }
  // The name is new, so a refused first chunk must not leave even an empty file behind.
  pb::UpgradeRequest fresh = UpgradeChunk("new.bin", "evil", false);
  fresh.set_sha256(Digest(""));
  EXPECT_EQ(Code(fresh), pb::UpgradeResponse::SHA_ERROR);
  EXPECT_EQ(OnDisk("files", "fw.bin"), "good");
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "files" / "new.bin"));

  // A digest of another length, or hex that is not hex, is malformed.
  for (const std::string& malformed :
       {std::string(), std::string(31, 'a'), std::string(33, 'a'), std::string(64, 'g')}) {
    // The lengths 0, 31 and 33 are neither a raw digest of 32 bytes nor its 64 hex digits; the
    // last has the right length but no hex digits. These fail the call itself, unlike a mismatch,
    // which is answered with SHA_ERROR.
    pb::UpgradeRequest r = UpgradeChunk("fw.bin", "x", true);
    r.set_sha256(malformed);
    pb::UpgradeResponse::UpgradeCode code;
    EXPECT_EQ(Send(r, &code).error_code(), grpc::StatusCode::INVALID_ARGUMENT) << malformed;
  }
  EXPECT_EQ(OnDisk("files", "fw.bin"), "good");
}

// The quota counts every file in whole 4 KiB blocks, at least one each.
TEST_F(UpgradeTest, QuotaAnswersOutOfSpaceAndWritesNothing) {
  // Room for exactly two blocks of 4096.
  Start({"--storage-bytes", "8192"});
  // 5000 bytes take two blocks, so the quota is already used up.
  ASSERT_EQ(Code(UpgradeChunk("a.bin", std::string(5000, 'a'), false)), pb::UpgradeResponse::OK);
  // 5000 + 3200 = 8200 bytes, 8 more than two blocks hold, so the append would need a third.
  EXPECT_EQ(Code(UpgradeChunk("a.bin", std::string(3200, 'b'), true)),
            pb::UpgradeResponse::OUTOF_SPACE);
  // Even an empty file needs a block, and models draw on the same quota as files.
  EXPECT_EQ(Code(UpgradeChunk("m.bin", "", false, true)), pb::UpgradeResponse::OUTOF_SPACE);
  EXPECT_EQ(OnDisk("files", "a.bin"), std::string(5000, 'a'));
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "models" / "m.bin"));
  // Replacing a file gives its old room back; what is left fits exactly.
  EXPECT_EQ(Code(UpgradeChunk("a.bin", std::string(4096, 'c'), false)), pb::UpgradeResponse::OK);
  // 4096 + 4096 = 8192 fills both blocks to the last byte, so the single byte of b.bin below no
  // longer fits.
  EXPECT_EQ(Code(UpgradeChunk("a.bin", std::string(4096, 'd'), true)), pb::UpgradeResponse::OK);
  EXPECT_EQ(Code(UpgradeChunk("b.bin", "x", false)), pb::UpgradeResponse::OUTOF_SPACE);
  EXPECT_EQ(OnDisk("files", "a.bin"), std::string(4096, 'c') + std::string(4096, 'd'));
}

TEST_F(UpgradeTest, NamesThatAreNotPlainFileNamesAreRefusedAndNothingIsWrittenOutside) {
  // The state folder sits one level down, so that "../../escape", taken from state/files, would
  // land inside the sandbox, where the scan below finds it.
  TempDir sandbox;
  const auto state = sandbox.path() / "state";
  ASSERT_EQ(InitState(state).exit_code, 0);
  SimProcess sim(state);
  ASSERT_TRUE(sim.started()) << sim.Log();
  auto stub = sim.Client(true);
  // The explicit length of 3 keeps the zero byte inside its name. The name of 256 characters is
  // one longer than the longest accepted.
  const std::vector<std::string> names = {
      "../x",  "../../escape", "/etc/passwd", "a/b", std::string("x\0y", 3), "..",
      ".",     "",             "a/",          "..hidden", std::string(256, 'n')};
  for (const std::string& name : names) {
    for (bool model : {false, true}) {
      for (bool append : {false, true}) {
        // A gRPC client context serves one call only, so each attempt makes its own.
        Deadline context;
        pb::UpgradeResponse response;
        grpc::Status status = stub->upgrade(&context, UpgradeChunk(name, "payload", append, model),
                                            &response);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << name;
      }
    }
  }
  std::vector<std::string> in_sandbox;
  for (const auto& e : std::filesystem::recursive_directory_iterator(sandbox.path()))
    if (e.is_regular_file() && e.path().parent_path().filename() != "lengths")
      in_sandbox.push_back(std::filesystem::relative(e.path(), sandbox.path()).string());
  // Only the state's own files may exist; a stray one is printed by its path.
  for (const std::string& f : in_sandbox)
    EXPECT_TRUE(f == "state/settings.json" || f == "state/credentials" || f == "state/lock") << f;
  // The scan above lists regular files only. This also catches a folder left behind, such as one
  // made for "a/b".
  EXPECT_TRUE(std::filesystem::is_empty(state / "files"));
  EXPECT_TRUE(std::filesystem::is_empty(state / "models"));
  // The longest plain name is fine.
  Deadline context;
  pb::UpgradeResponse response;
  ASSERT_TRUE(
      stub->upgrade(&context, UpgradeChunk(std::string(255, 'n'), "ok", false), &response).ok());
  EXPECT_EQ(response.code(), pb::UpgradeResponse::OK);
}

// gRPC hands a request over in slices; parsed from them, a chunk larger
// than what Protocol Buffers reserves for a string at once (50 MB) still
// lands in one buffer of its own size, not one grown by copying past it.
TEST(SlicedRequestTest, ALargeChunkIsParsedIntoOneBufferOfItsSize) {
  // Cuts the message into pieces of 16384 bytes, the last one shorter. An empty message gives no
  // slices at all.
  auto sliced = [](const std::string& wire) {
    std::vector<grpc::Slice> slices;
    for (std::size_t at = 0; at < wire.size(); at += 16384)
      slices.emplace_back(wire.data() + at, std::min<std::size_t>(16384, wire.size() - at));
    return grpc::ByteBuffer(slices.data(), slices.size());
  };
  // 56 MiB is 58720256 bytes, safely past the 50 MB mark.
  pb::UpgradeRequest sent = UpgradeChunk("fw.bin", std::string(56u << 20, 'c'), true);
  const std::string wire = sent.SerializeAsString();
  grpc::ByteBuffer buffer = sliced(wire);
  pb::UpgradeRequest parsed;
  // The last argument points at the content field of the very message being parsed.
  ASSERT_TRUE(tessadon::tools::ParseSlicedRequest(&buffer, &parsed, parsed.mutable_binarycontent())
                  .ok());
  EXPECT_EQ(parsed.SerializeAsString(), wire);
  // The wire form is the content plus a few small fields, so a buffer grown by doubling would
  // overshoot this bound.
  EXPECT_LE(parsed.binarycontent().capacity(), wire.size());

  // Refused as gRPC's own parse refuses them: cut short, a required field missing.
  const std::string missing_fields = pb::UpgradeRequest().SerializePartialAsString();
  // The first input stops after 1000 of over 58 million bytes. The second is an empty message,
  // serialized with the partial call because its required fields are unset.
  for (const std::string& bad : {wire.substr(0, 1000), missing_fields}) {
    grpc::ByteBuffer refused = sliced(bad);
    pb::UpgradeRequest partial;
    EXPECT_EQ(tessadon::tools::ParseSlicedRequest(&refused, &partial,
                                                  partial.mutable_binarycontent())
                  .error_code(),
              grpc::StatusCode::INTERNAL);
  }
}

}  // namespace
}  // namespace tessadon_test
