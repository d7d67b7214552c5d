// The descriptor index against what the full runtime reads from the same
// descriptor sets.
#include "reflection/descriptor_index.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reflection/descriptor_sets.h"

namespace tessadon_test {
namespace {

namespace gpb = google::protobuf;
using tessadon::reflection::DescriptorIndex;

// Every symbol the full runtime finds in `file`.
void CollectMessage(const gpb::Descriptor* message, std::vector<std::string>* symbols);

// An enum value's full name takes the scope around its type, not the type itself: a value A of an
// enum t.E is listed as "t.A". The index has to answer to that form.
void CollectEnum(const gpb::EnumDescriptor* type, std::vector<std::string>* symbols) {
  symbols->push_back(type->full_name());
  for (int i = 0; i < type->value_count(); ++i) symbols->push_back(type->value(i)->full_name());
}

// Recurses through nested messages, so a whole tree ends up in one flat list.
void CollectMessage(const gpb::Descriptor* message, std::vector<std::string>* symbols) {
  symbols->push_back(message->full_name());
  for (int i = 0; i < message->field_count(); ++i)
    symbols->push_back(message->field(i)->full_name());
  // In proto3 an optional field brings a synthetic oneof, which this count includes, so the index
  // must find those names too.
  for (int i = 0; i < message->oneof_decl_count(); ++i)
    symbols->push_back(message->oneof_decl(i)->full_name());
  for (int i = 0; i < message->nested_type_count(); ++i)
    CollectMessage(message->nested_type(i), symbols);
  for (int i = 0; i < message->enum_type_count(); ++i) CollectEnum(message->enum_type(i), symbols);
  // These are the extensions declared inside this message, whichever type they extend: "held" is
  // listed as t.more.Holder.held, although it extends t.Base.
  for (int i = 0; i < message->extension_count(); ++i)
    symbols->push_back(message->extension(i)->full_name());
}

// The package comes first and repeats for files that share it. A file without a package would put
// "" in the list, which the symbol test expects the index not to find, so the sets used there need
// packages.
std::vector<std::string> Symbols(const gpb::FileDescriptor* file) {
  std::vector<std::string> symbols{file->package()};
  for (int i = 0; i < file->message_type_count(); ++i)
    CollectMessage(file->message_type(i), &symbols);
  for (int i = 0; i < file->enum_type_count(); ++i) CollectEnum(file->enum_type(i), &symbols);
  for (int i = 0; i < file->extension_count(); ++i)
    symbols.push_back(file->extension(i)->full_name());
  for (int i = 0; i < file->service_count(); ++i) {
    const gpb::ServiceDescriptor* service = file->service(i);
    symbols.push_back(service->full_name());
    for (int m = 0; m < service->method_count(); ++m)
      symbols.push_back(service->method(m)->full_name());
  }
  return symbols;
}

// Two files, the second importing the first, with extensions at file and
// message scope, a nested message and a oneof.
gpb::FileDescriptorSet ExtensionSet() {
  // base.proto goes in first because a DescriptorPool builds a file only once its imports are
  // there.
  gpb::FileDescriptorSet set;
  gpb::FileDescriptorProto* base = set.add_file();
  base->set_name("t/base.proto");
  base->set_package("t");
  gpb::DescriptorProto* message = base->add_message_type();
  message->set_name("Base");
  // The end is exclusive, so 100 to 199 are open to extensions. 120, 130 and 150 must stay inside,
  // or the pool refuses ext.proto.
  auto* range = message->add_extension_range();
  range->set_start(100);
  range->set_end(200);
  gpb::FileDescriptorProto* ext = set.add_file();
  ext->set_name("t/ext.proto");
  ext->set_package("t.more");
  ext->add_dependency("t/base.proto");
  // Declared out of order on purpose of the check on ExtensionNumbers: 150, 120, then 130 in
  // Holder, while the expected list is 120, 130, 150.
  for (int number : {150, 120}) {
    gpb::FieldDescriptorProto* field = ext->add_extension();
    field->set_name("e" + std::to_string(number));
    field->set_number(number);
    field->set_label(gpb::FieldDescriptorProto::LABEL_OPTIONAL);
    field->set_type(gpb::FieldDescriptorProto::TYPE_INT32);
    // The leading dot marks a fully qualified name inside a descriptor. Lookups in the index use
    // "t.Base" without it.
    field->set_extendee(".t.Base");
  }
  gpb::DescriptorProto* holder = ext->add_message_type();
  holder->set_name("Holder");
  // Scope and extended type differ here: Holder gives the extension its name, Base owns its
  // number.
  gpb::FieldDescriptorProto* nested_ext = holder->add_extension();
  nested_ext->set_name("held");
  nested_ext->set_number(130);
  nested_ext->set_label(gpb::FieldDescriptorProto::LABEL_OPTIONAL);
  nested_ext->set_type(gpb::FieldDescriptorProto::TYPE_STRING);
  nested_ext->set_extendee(".t.Base");
  gpb::DescriptorProto* inner = holder->add_nested_type();
  inner->set_name("Inner");
  inner->add_oneof_decl()->set_name("choice");
  gpb::FieldDescriptorProto* choice = inner->add_field();
  choice->set_name("pick");
  choice->set_number(1);
  choice->set_label(gpb::FieldDescriptorProto::LABEL_OPTIONAL);
  choice->set_type(gpb::FieldDescriptorProto::TYPE_INT32);
  // Index 0 is "choice", the only oneof of Inner. The field is still named
  // t.more.Holder.Inner.pick, without the oneof in its path.
  choice->set_oneof_index(0);
  return set;
}

// Feeds the same bytes to the index and to a DescriptorPool, then asks the index for each name the
// pool's descriptors yield, and last for names that must fail.
TEST(DescriptorIndexTest, FindsEverySymbolTheFullRuntimeFinds) {
  std::vector<std::string> sets = {std::string(tessadon::reflection::SchemaDescriptorSet()),
                                   std::string(tessadon::reflection::ReflectionDescriptorSet()),
                                   ExtensionSet().SerializeAsString()};
  DescriptorIndex index;
  gpb::DescriptorPool pool;
  std::vector<const gpb::FileDescriptor*> files;
  for (const std::string& bytes : sets) {
    std::string error;
    ASSERT_TRUE(index.Add(bytes, &error)) << error;
    gpb::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(bytes));
    for (const auto& proto : set.file()) {
      // One pool serves all three sets, and BuildFile gives null when an import has not been built
      // yet, so the order of files within a set matters.
      files.push_back(pool.BuildFile(proto));
      ASSERT_NE(files.back(), nullptr) << proto.name();
    }
  }
  // Two files come from ExtensionSet, three from the other two sets.
  ASSERT_EQ(files.size(), 5u);
  std::size_t symbols = 0;
  for (const gpb::FileDescriptor* file : files) {
    const DescriptorIndex::File* by_name = index.FileByName(file->name());
    ASSERT_NE(by_name, nullptr) << file->name();
    gpb::FileDescriptorProto proto;
    // CopyTo leaves out source code info, hence the second copy below it.
    file->CopyTo(&proto);
    // The schema's set carries its comments; they travel with the file.
    file->CopySourceCodeInfoTo(&proto);
    gpb::FileDescriptorProto returned;
    ASSERT_TRUE(returned.ParseFromString(by_name->bytes));
    // Both sides pass through the same serializer, so the comparison is about content and not
    // about how the stored bytes were laid out.
    EXPECT_EQ(returned.SerializeAsString(), proto.SerializeAsString()) << file->name();
    for (const std::string& symbol : Symbols(file)) {
      const DescriptorIndex::File* found = index.FileContainingSymbol(symbol);
      ASSERT_NE(found, nullptr) << symbol;
      // Packages are shared; any file that declares one answers.
      if (symbol != file->package()) {
        EXPECT_EQ(found->name, file->name()) << symbol;
      }
      ++symbols;
    }
  }
  // A floor, so that the loop cannot pass by having had almost nothing to look up.
  EXPECT_GT(symbols, 200u);
  // Near misses: a trailing or leading dot, a name without its package, a child of a message that
  // lacks it, Inner without Holder, and a method without its service.
  for (const char* absent :
       {"", "t.", ".t.Base", "Base", "t.Base.nope", "t.more.Inner",
        "com.quorvel.tessadon.hisi.login", "grpc.reflection.v1.ServerReflection.nope"})
    EXPECT_EQ(index.FileContainingSymbol(absent), nullptr) << absent;
  // The full runtime takes parent packages for symbols too.
  EXPECT_NE(index.FileContainingSymbol("grpc.reflection"), nullptr);
  EXPECT_NE(index.FileContainingSymbol("com"), nullptr);
}

TEST(DescriptorIndexTest, ExtensionsAndImports) {
  DescriptorIndex index;
  std::string error;
  ASSERT_TRUE(index.Add(ExtensionSet().SerializeAsString(), &error)) << error;
  const DescriptorIndex::File* ext = index.FileByName("t/ext.proto");
  ASSERT_NE(ext, nullptr);
  // Compares pointers, so each number must lead to the very File object that FileByName returned.
  for (int number : {120, 130, 150})
    EXPECT_EQ(index.FileContainingExtension("t.Base", number), ext);
  EXPECT_EQ(index.FileContainingExtension("t.Base", 121), nullptr);
  // Holder only declares number 130; the lookup goes by the extended type, which is Base.
  EXPECT_EQ(index.FileContainingExtension("t.more.Holder", 130), nullptr);

  std::vector<std::int32_t> numbers;
  EXPECT_TRUE(index.ExtensionNumbers("t.Base", &numbers));
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{120, 130, 150}));
  // The vector still holds three numbers from the call before, so finding it empty shows that the
  // call replaces old contents.
  EXPECT_TRUE(index.ExtensionNumbers("t.more.Holder.Inner", &numbers));
  EXPECT_TRUE(numbers.empty());
  // A package, a missing name, an extension and a field: existing as a symbol is not enough, the
  // name must be a message.
  for (const char* not_a_message : {"t", "t.Nope", "t.more.e150", "t.more.Holder.Inner.pick"})
    EXPECT_FALSE(index.ExtensionNumbers(not_a_message, &numbers)) << not_a_message;

  // The file asked for comes first and its import after it, the order a client reverses to build
  // them.
  const std::vector<const DescriptorIndex::File*> with_imports = index.WithImports(ext);
  ASSERT_EQ(with_imports.size(), 2u);
  EXPECT_EQ(with_imports[0], ext);
  EXPECT_EQ(with_imports[1]->name, "t/base.proto");
}

// A set of one file whose message holds messages `depth` deep.
std::string Nested(int depth) {
  // Depth counts the messages below the outermost one, so Nested(20) has 21 levels. There is no
  // package, and the names run m, m.m, m.m.m.
  gpb::FileDescriptorSet set;
  gpb::FileDescriptorProto* file = set.add_file();
  file->set_name("deep.proto");
  gpb::DescriptorProto* message = file->add_message_type();
  message->set_name("m");
  for (int i = 0; i < depth; ++i) {
    message = message->add_nested_type();
    message->set_name("m");
  }
  return set.SerializeAsString();
}

TEST(DescriptorIndexTest, RefusesDamagedSetsAndKeepsWhatItHas) {
  const std::string schema(tessadon::reflection::SchemaDescriptorSet());
  // Lengths are given explicitly because a plain literal would end at its first zero byte, as in
  // "\x02\x00". The first entry is split in two since "\x05ab" would be read as a single hex
  // escape.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"a length past the end", std::string("\x0a\x05"
                                            "ab",
                                            4)},
      {"a cut varint", std::string("\x0a\x80", 2)},
      {"a group", std::string("\x0b", 1)},
      {"field number 0", std::string("\x02\x00", 2)},
      {"the schema cut short", schema.substr(0, schema.size() - 1)},
      {"a group inside a message of a file", std::string("\x0a\x03\x22\x01\x0b", 5)},
      {"messages nested too deep", Nested(150)},
  };
  DescriptorIndex index;
  std::string error;
  // Accepted at 21 levels while Nested(150) is refused, so the limit on nesting has to lie between
  // the two.
  ASSERT_TRUE(index.Add(Nested(20), &error)) << error;
  for (const auto& [what, bytes] : damaged) {
    // Cleared each round, so a message left by the previous case cannot satisfy the check.
    error.clear();
    EXPECT_FALSE(index.Add(bytes, &error)) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
  EXPECT_FALSE(index.Add(Nested(20), &error)) << "the same file twice";
  EXPECT_NE(error.find("deep.proto"), std::string::npos) << error;
  // The cut schema must not leave its file behind, and the set added first must still answer after
  // all the refusals.
  EXPECT_EQ(index.FileByName("devmgt.proto"), nullptr);
  EXPECT_NE(index.FileContainingSymbol("m.m.m"), nullptr);
}

}  // namespace
}  // namespace tessadon_test
