// MergeFrom, CopyFrom, Swap, copy and move construction and assignment.
#include <utility>

#include "test_support.h"

namespace msgtest {
namespace {

// Starts from the complete sample, whose seq is -7, and overwrites only seq. The required fields
// therefore stay set, and plates built here differ from each other in seq alone.
pb::BasicPlateInfo PlateWithSeq(int seq) {
  pb::BasicPlateInfo p = Complete<pb::BasicPlateInfo>();
  p.set_seq(seq);
  return p;
}

// The plates follow the order of the list, and imagebuffer is set even when the list is empty, so
// the result has its required fields. Tests that need an absent imagebuffer clear it afterwards.
pb::PlateInfoRequest RequestWithSeqs(std::initializer_list<int> seqs) {
  pb::PlateInfoRequest r;
  r.set_imagebuffer("img");
  for (int s : seqs) *r.add_plateinfos() = PlateWithSeq(s);
  return r;
}

// Reduces a request to its seq values in list order, so one vector comparison checks both the
// number of plates and their order.
std::vector<int> Seqs(const pb::PlateInfoRequest& r) {
  std::vector<int> out;
  for (const auto& p : r.plateinfos()) out.push_back(p.seq());
  return out;
}

TEST(MsgMergeFrom, RepeatedAppendsAfterExistingInSourceOrder) {
  pb::PlateInfoRequest target = RequestWithSeqs({1, 2});
  const pb::PlateInfoRequest source = RequestWithSeqs({3, 4, 5});
  const std::string source_bytes = PartialBytes(source);
  target.MergeFrom(source);
  EXPECT_EQ(Seqs(target), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(PartialBytes(source), source_bytes);  // source untouched
  // Deep: changing a merged element leaves the source alone.
  target.mutable_plateinfos(2)->set_plateno("changed");
  // Two plates were there before the merge, so target index 2 is the copy of source index 0. The
  // source must still read the sample's plateno.
  EXPECT_EQ(source.plateinfos(0).plateno(), Complete<pb::BasicPlateInfo>().plateno());
}

TEST(MsgMergeFrom, UpgradeFileOnePlusTwoIsThree) {
  pb::UpgradeFile target, source;
  target.add_upgraderequests()->set_filename("a");
  source.add_upgraderequests()->set_filename("b");
  source.add_upgraderequests()->set_filename("c");
  target.MergeFrom(source);
  ASSERT_EQ(target.upgraderequests_size(), 3);
  EXPECT_EQ(target.upgraderequests(0).filename(), "a");
  EXPECT_EQ(target.upgraderequests(1).filename(), "b");
  EXPECT_EQ(target.upgraderequests(2).filename(), "c");
}

TEST(MsgMergeFrom, SubMessageMergesFieldByField) {
  pb::BasicPlateInfo target, source;
  target.mutable_speed()->set_value(1);
  target.mutable_speed()->set_limitation(9);
  // The two sides overlap in limitation only: value must survive from the target, 9 must give way
  // to 2, and status must be added.
  source.mutable_speed()->set_limitation(2);
  source.mutable_speed()->set_status(3);
  target.MergeFrom(source);
  EXPECT_EQ(target.speed().value(), 1);
  EXPECT_EQ(target.speed().limitation(), 2);
  EXPECT_EQ(target.speed().status(), 3);
  // Neither side was complete with two of the three required fields; the merged Speed has all
  // three.
  EXPECT_TRUE(target.speed().IsInitialized());

  pb::BasicPlateInfo empty;  // speed absent: created by the merge
  empty.MergeFrom(source);
  EXPECT_TRUE(empty.has_speed());
  EXPECT_EQ(empty.speed().limitation(), 2);
  // The created Speed holds just what the source had, limitation and status, so value stays
  // absent.
  EXPECT_FALSE(empty.speed().has_value());

  pb::BasicPlateInfo no_speed_source;  // absent in the source: nothing created
  pb::BasicPlateInfo t2;
  t2.MergeFrom(no_speed_source);
  EXPECT_FALSE(t2.has_speed());
}

TEST(MsgMergeFrom, Field9TwiceOnTheWireMerges) {
  // MergeFromString merges into what is there; two field-9 occurrences
  // give one Speed.
  pb::BasicPlateInfo p = Complete<pb::BasicPlateInfo>();
  // With speed absent at the start, the values read below can come only from the wire. The other
  // required fields stay set, which MergeFromString needs in order to return true.
  p.clear_speed();
  p.set_seq(11);
  // 4A is field 9 with a length (9 * 8 + 2 = 74). The first occurrence carries value 1 and
  // limitation 2, the second only status 3. Between them, 78 0C replaces seq 11 with 12. If the
  // second occurrence replaced the first, value and limitation would be lost.
  ASSERT_TRUE(p.MergeFromString(Hex("4A 04 08 01 10 02 78 0C 4A 02 18 03")));
  EXPECT_EQ(p.speed().value(), 1);
  EXPECT_EQ(p.speed().limitation(), 2);
  EXPECT_EQ(p.speed().status(), 3);
  EXPECT_EQ(p.seq(), 12);
  EXPECT_EQ(p.plateno(), Complete<pb::BasicPlateInfo>().plateno());

  pb::BasicPlateInfo q;
  // The partial parse is needed because q has no required plate fields. Written again, the two
  // occurrences become one of 2 + 2 + 2 = 6 bytes.
  ASSERT_TRUE(q.ParsePartialFromString(Hex("4A 04 08 01 10 02 4A 02 18 03")));
  EXPECT_EQ(ToHex(PartialBytes(q)), "4A 06 08 01 10 02 18 03");
}

TEST(MsgMergeFrom, ScalarsAndStringsReplacedAbsentKept) {
  pb::NetworkMessage target, source;
  // Only ip is set on both sides, so it is replaced. The netdev and gateway fields are kept, dns
  // is added, and bootp, set on neither side, stays absent.
  target.set_netdev("wlan0"); target.set_ip("1"); target.set_gateway("g");
  source.set_ip("2"); source.set_dns("d");
  target.MergeFrom(source);
  EXPECT_EQ(target.netdev(), "wlan0");
  EXPECT_EQ(target.ip(), "2");
  EXPECT_EQ(target.gateway(), "g");
  EXPECT_EQ(target.dns(), "d");
  EXPECT_FALSE(target.has_bootp());

  pb::StatusResponse s1, s2;
  s1.set_status(pb::SUCCESS);
  s2.set_status(pb::FAILURE);
  s1.MergeFrom(s2);
  EXPECT_EQ(s1.status(), pb::FAILURE);
  pb::StatusResponse absent;
  s1.MergeFrom(absent);
  EXPECT_EQ(s1.status(), pb::FAILURE);
  // FAILURE is also what an absent status reads, so the value alone would not show that the merge
  // kept the field. The presence check does.
  EXPECT_TRUE(s1.has_status());
}

TEST(MsgMergeFrom, UnknownFieldsAppended) {
  pb::StatusResponse a, b;
  a.mutable_unknown_fields()->append(Hex("A0 06 01"));
  b.mutable_unknown_fields()->append(Hex("A8 06 02"));
  a.MergeFrom(b);
  // Lite messages keep unknown fields as raw bytes, so merging joins the two strings, target
  // first.
  EXPECT_EQ(ToHex(a.unknown_fields()), "A0 06 01 A8 06 02");
}

TEST(MsgMergeFrom, CheckTypeAndMergeFromSameType) {
  pb::PlateInfoRequest target = RequestWithSeqs({1});
  const pb::PlateInfoRequest source = RequestWithSeqs({2});
  google::protobuf::MessageLite& lite = target;
  // Called through the base class, this requires both messages to have the same concrete type and
  // then merges as MergeFrom does.
  lite.CheckTypeAndMergeFrom(source);
  EXPECT_EQ(Seqs(target), (std::vector<int>{1, 2}));
}

TEST(MsgCopyFrom, ReplacesContentAndSelfCopyIsNoOp) {
  pb::PlateInfoRequest target = RequestWithSeqs({1, 2});
  target.mutable_unknown_fields()->append(Hex("A0 06 01"));
  pb::PlateInfoRequest source = RequestWithSeqs({3});
  // The source lacks imagebuffer, so a copy must also remove the target's "img". A plain merge
  // would keep it and give seqs 1, 2, 3.
  source.clear_imagebuffer();
  target.CopyFrom(source);
  EXPECT_EQ(Seqs(target), (std::vector<int>{3}));
  EXPECT_FALSE(target.has_imagebuffer());
  EXPECT_TRUE(target.unknown_fields().empty());

  pb::PlateInfoRequest self = RequestWithSeqs({7, 8});
  self.mutable_unknown_fields()->append(Hex("A0 06 01"));
  const std::string before = PartialBytes(self);
  // A copy clears the target before merging, so without a check for the same object this would
  // empty the message.
  self.CopyFrom(self);
  EXPECT_EQ(PartialBytes(self), before);
  pb::PlateInfoRequest& alias = self;
  self = alias;  // copy assignment onto itself
  EXPECT_EQ(PartialBytes(self), before);
}

TEST(MsgSwap, ExchangesEverythingIncludingUnknownFields) {
  pb::PlateInfoRequest a = RequestWithSeqs({1, 2});
  a.mutable_unknown_fields()->append(Hex("A0 06 01"));
  pb::PlateInfoRequest b = RequestWithSeqs({3});
  b.clear_imagebuffer();
  // Both encodings are recorded before the exchange, because afterwards neither object holds its
  // old content.
  const std::string a_bytes = PartialBytes(a), b_bytes = PartialBytes(b);
  a.Swap(&b);
  EXPECT_EQ(PartialBytes(a), b_bytes);
  EXPECT_EQ(PartialBytes(b), a_bytes);
  EXPECT_EQ(ToHex(b.unknown_fields()), "A0 06 01");
  EXPECT_FALSE(a.has_imagebuffer());
  using std::swap;
  // The second exchange undoes the first, so a has its original bytes again.
  swap(a, b);
  EXPECT_EQ(PartialBytes(a), a_bytes);
  a.Swap(&a);
  EXPECT_EQ(PartialBytes(a), a_bytes);

  pb::BasicPlateInfo with_speed = Complete<pb::BasicPlateInfo>(), without;
  with_speed.Swap(&without);
  EXPECT_FALSE(with_speed.has_speed());
  EXPECT_TRUE(without.has_speed());
  EXPECT_EQ(without.speed().value(), 72);
}

TEST(MsgCopyConstruction, IsDeep) {
  pb::PlateInfoRequest original = RequestWithSeqs({1, 2});
  pb::PlateInfoRequest copy(original);
  // The changes reach three depths: a sub-message inside an element, a string of an element and a
  // string of the request itself. Sharing at any of them would show in the original.
  copy.mutable_plateinfos(0)->mutable_speed()->set_value(-5);
  copy.mutable_plateinfos(1)->set_platecolorname("red");
  copy.set_imagebuffer("other");
  EXPECT_EQ(original.plateinfos(0).speed().value(), 72);
  EXPECT_EQ(original.plateinfos(1).platecolorname(), "blue");
  EXPECT_EQ(original.imagebuffer(), "img");

  pb::NetworkMessage n;  // absent netdev copies as absent, reading the default
  n.set_ip("x");
  pb::NetworkMessage n2(n);
  EXPECT_FALSE(n2.has_netdev());
  EXPECT_EQ(n2.netdev(), "eth0");
}

TEST(MsgMoveConstruction, SourceLeftEmpty) {
  pb::PlateInfoRequest source = RequestWithSeqs({1, 2});
  // Taken before the move, since the source encodes to nothing afterwards.
  const std::string bytes = PartialBytes(source);
  pb::PlateInfoRequest moved(std::move(source));
  EXPECT_EQ(PartialBytes(moved), bytes);
  EXPECT_EQ(source.plateinfos_size(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.ByteSizeLong(), 0u);
}

TEST(MsgMoveAssignment, ExchangesAndSelfMoveDoesNothing) {
  pb::UpgradeFile a = Complete<pb::UpgradeFile>();
  pb::UpgradeFile b;
  // The target is not empty, so its old content can be traced into the source after the
  // assignment.
  b.add_upgraderequests()->set_filename("z");
  const std::string a_bytes = PartialBytes(a), b_bytes = PartialBytes(b);
  b = std::move(a);
  EXPECT_EQ(PartialBytes(b), a_bytes);
  // Heap messages (no arena): the state is exchanged with the source.
  EXPECT_EQ(PartialBytes(a), b_bytes);  // NOLINT(bugprone-use-after-move)

  pb::UpgradeFile& alias = b;
  b = std::move(alias);
  EXPECT_EQ(PartialBytes(b), a_bytes);
}

// The same properties for every message type, on its complete sample.
template <class T>
class MsgEveryType : public ::testing::Test {};
TYPED_TEST_SUITE(MsgEveryType, AllMessageTypes, MessageTypeName);

TYPED_TEST(MsgEveryType, CopyMoveSwapMergePreserveEncoding) {
  const TypeParam sample = Complete<TypeParam>();
  const std::string bytes = PartialBytes(sample);

  TypeParam copy(sample);
  EXPECT_EQ(PartialBytes(copy), bytes);
  TypeParam assigned;
  assigned = sample;
  EXPECT_EQ(PartialBytes(assigned), bytes);
  TypeParam copied;
  copied.CopyFrom(sample);
  EXPECT_EQ(PartialBytes(copied), bytes);
  TypeParam merged;
  merged.MergeFrom(sample);
  EXPECT_EQ(PartialBytes(merged), bytes);

  // This empties copy, so its own encoding had to be compared earlier.
  TypeParam moved(std::move(copy));
  EXPECT_EQ(PartialBytes(moved), bytes);
  EXPECT_EQ(copy.ByteSizeLong(), 0u);  // NOLINT(bugprone-use-after-move)

  TypeParam empty;
  // From here on the names are reversed: empty holds the sample and moved holds nothing.
  moved.Swap(&empty);
  EXPECT_EQ(PartialBytes(empty), bytes);
  EXPECT_EQ(moved.ByteSizeLong(), 0u);

  // New() creates an empty message of the same type on the heap, and the caller owns it.
  std::unique_ptr<TypeParam> fresh(sample.New());
  EXPECT_EQ(fresh->ByteSizeLong(), 0u);
  EXPECT_EQ(fresh->GetTypeName(), sample.GetTypeName());

  EXPECT_TRUE(merged.IsInitialized());
  TypeParam reparsed;
  // ParseFromString also fails on missing required fields, so this relies on the sample being
  // complete.
  ASSERT_TRUE(reparsed.ParseFromString(bytes));
  EXPECT_EQ(PartialBytes(reparsed), bytes);
}

}  // namespace
}  // namespace msgtest
