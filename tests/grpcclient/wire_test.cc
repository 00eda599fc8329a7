// The schema's encodings that the control plane relies on.
#include <gtest/gtest.h>

#include "tamrikgrpc.grpc.pb.h"

namespace {

TEST(WireTest, ArtifactRequestCarriesOnlyFieldOne) {
  ArtifactRequest req;
  // 300 is 2 * 128 + 44. The low seven bits, 44 or 0x2c, go first with the continuation bit set,
  // giving 0xac; the 2 follows.
  req.set_artifactid(300);
  // Field 1, varint: tag 0x08, then 300 as 0xac 0x02.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x08\xac\x02", 3));
}

// Fields at their default are left off the wire, so a receiver must read an empty message as
// VERSION with manifest version 0.
TEST(WireTest, ZeroValuesEncodeAsEmptyMessages) {
  PushNotification push;
  push.set_type(PushNotification::VERSION);
  push.set_currentmanifestversion(0);
  EXPECT_EQ(push.SerializeAsString(), "");
  PushNotification decoded;
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.type(), PushNotification::VERSION);
  EXPECT_EQ(decoded.currentmanifestversion(), 0u);

  ManifestCurrentVersion current;
  current.set_manifescurrentversion(0);
  EXPECT_EQ(current.SerializeAsString(), "");
}

TEST(WireTest, AnnouncementWithoutGroupsHasNoFieldFour) {
  AnnouncementRequest req;
  req.set_edgenodetoken("t");
  req.set_edgenodepublickey("k");
  req.set_enrollname("n");
  // Each field takes three bytes: the tag (number << 3 | 2), a length of 1 and the character.
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x01t\x12\x01k\x1a\x01n", 9));
  // A repeated field keeps even an empty element, as tag 0x22 and length 0. The explicit length 11
  // keeps that zero byte in the expected string.
  req.add_groupnames("");
  EXPECT_EQ(req.SerializeAsString(), std::string("\x0a\x01t\x12\x01k\x1a\x01n\x22\x00", 11));
}

TEST(WireTest, NamesAndNumbers) {
  EXPECT_EQ(Tamrik::service_full_name(), std::string("Tamrik"));
  EXPECT_EQ(PushNotification::PushType_Name(PushNotification::DELETE), "DELETE");
  EXPECT_EQ(Fact::CHANGESET_ADD_PATH, 8);
  EXPECT_EQ(Fact::FactType_MAX, 8);
  EXPECT_EQ(Fact::FactType_Name(Fact::CHANGESET_ADD_PATH), "CHANGESET_ADD_PATH");
  EXPECT_EQ(ManifestCurrentVersion::kManifesCurrentVersionFieldNumber, 1);
}

}  // namespace
