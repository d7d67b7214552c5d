/*
 * Reads serialized FileDescriptorSets from the wire format and maps file names, symbols and
 * extensions to the file that declares them. Add splits a set with ReadFields, runs a FileWalker
 * over each file and changes the members only after every file has been read and its name found to
 * be new. The maps hold positions in files_, which stay right as the vector grows. The lookups
 * return pointers into that vector, so a later Add can invalidate them: add all sets before
 * keeping any pointer.
 */
#include "reflection/descriptor_index.h"

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <unordered_set>

namespace tessadon::reflection {
namespace {

namespace io = google::protobuf::io;

// Field numbers of descriptor.proto.
constexpr std::uint32_t kSetFile = 1;
// The name is field 1 in all the descriptor messages read here, so one constant serves files,
// messages, fields, enums and services.
constexpr std::uint32_t kName = 1;
constexpr std::uint32_t kFilePackage = 2, kFileImport = 3, kFileMessage = 4, kFileEnum = 5,
                        kFileService = 6, kFileExtension = 7;
constexpr std::uint32_t kMessageField = 2, kMessageNested = 3, kMessageEnum = 4,
                        kMessageExtension = 6, kMessageOneof = 8;
constexpr std::uint32_t kFieldExtendee = 2, kFieldNumber = 3;
constexpr std::uint32_t kEnumValue = 2;
constexpr std::uint32_t kServiceMethod = 2;

// Deeper nesting of messages than this is taken as damage.
constexpr int kMaxDepth = 100;

// A view into the message being read, not a copy, so it lasts only as long as those bytes. The
// member that does not fit the wire type stays empty or zero.
struct Field {
  std::uint32_t number;
  std::string_view bytes;  // length-delimited fields
  std::uint64_t varint;    // varint fields
};

// The fields of one message, in wire order; false on malformed bytes or a
// group (descriptor protos have none).
bool ReadFields(std::string_view message, std::vector<Field>* fields) {
  fields->clear();
  // CodedInputStream takes its size as an int.
  if (message.size() > INT_MAX) return false;
  io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(message.data()),
                          static_cast<int>(message.size()));
  for (;;) {
    // ReadTag returns 0 both at the end and on a bad tag; ConsumedEntireMessage tells the two
    // apart.
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return in.ConsumedEntireMessage();
    Field field{tag >> 3, {}, 0};
    if (field.number == 0) return false;
    switch (tag & 7) {
      case 0:
        if (!in.ReadVarint64(&field.varint)) return false;
        break;
      case 1:
        // Fixed-width values are stepped over and left out of the list, as none of the fields
        // looked up here has that type.
        if (!in.Skip(8)) return false;
        continue;
      case 2: {
        std::uint32_t length = 0;
        if (!in.ReadVarint32(&length)) return false;
        const int at = in.CurrentPosition();
        // A length above INT_MAX would turn negative in the cast. Skip also proves that the
        // payload is all there, so the substr below cannot come out short. For the bytes 0A 03 61
        // 62 63 the tag is field 1, the length 3 and the position 2, which gives "abc".
        if (length > static_cast<std::uint32_t>(INT_MAX) || !in.Skip(static_cast<int>(length)))
          return false;
        field.bytes = message.substr(static_cast<std::size_t>(at), length);
        break;
      }
      case 5:
        if (!in.Skip(4)) return false;
        continue;
      default:
        return false;
    }
    fields->push_back(field);
  }
}

// When a singular field is repeated on the wire the last one counts, as in protobuf's own parsers;
// an absent field gives an empty view.
std::string_view LastString(const std::vector<Field>& fields, std::uint32_t number) {
  std::string_view value;
  for (const Field& field : fields)
    if (field.number == number) value = field.bytes;
  return value;
}

std::string Qualified(std::string_view scope, std::string_view name) {
  std::string full(scope);
  // A file without a package has an empty scope, and its names must not start with a dot.
  if (!full.empty()) full += '.';
  full += name;
  return full;
}

// Walks one FileDescriptorProto, calling back for every symbol and
// extension it declares.
class FileWalker {
 public:
  struct Extension {
    std::string extendee;
    std::int32_t number;
  };
  std::vector<std::pair<std::string, bool>> symbols;  // name, is a message
  std::vector<Extension> extensions;
  std::string name;
  std::vector<std::string> imports;

  // Collects all fields before acting on them, because the package prefixes every symbol and may
  // come after the messages on the wire. A walker serves one file: the lists are appended to and
  // not cleared, and after a false return they may be partly filled.
  bool Walk(std::string_view file) {
    std::vector<Field> fields;
    if (!ReadFields(file, &fields)) return false;
    name = std::string(LastString(fields, kName));
    const std::string package(LastString(fields, kFilePackage));
    // For the package a.b.c this loop adds a and a.b; the full name follows below.
    for (std::size_t dot = package.find('.'); dot != std::string::npos;
         dot = package.find('.', dot + 1))
      symbols.emplace_back(package.substr(0, dot), false);
    if (!package.empty()) symbols.emplace_back(package, false);
    for (const Field& field : fields) {
      bool ok = true;
      switch (field.number) {
        case kFileImport:
          imports.emplace_back(field.bytes);
          break;
        case kFileMessage:
          ok = Message(package, field.bytes, 0);
          break;
        case kFileEnum:
          ok = Enum(package, field.bytes);
          break;
        case kFileService:
          ok = Service(package, field.bytes);
          break;
        case kFileExtension:
          // An extension is named in the scope where it is declared, but its number belongs to the
          // message it extends, so it is recorded twice.
          ok = Named(package, field.bytes) && ExtensionField(field.bytes);
          break;
        default:
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool Message(const std::string& scope, std::string_view bytes, int depth) {
    // Bounds the recursion, so that nested input cannot exhaust the stack. Top-level messages have
    // depth 0; depth 100 is still read and 101 is refused.
    if (depth > kMaxDepth) return false;
    std::vector<Field> fields;
    if (!ReadFields(bytes, &fields)) return false;
    const std::string full = Qualified(scope, LastString(fields, kName));
    // Messages alone are marked true, which is how ExtensionNumbers tells a message type from
    // other symbols.
    symbols.emplace_back(full, true);
    for (const Field& field : fields) {
      bool ok = true;
      switch (field.number) {
        case kMessageField:
        case kMessageOneof:
          ok = Named(full, field.bytes);
          break;
        case kMessageNested:
          ok = Message(full, field.bytes, depth + 1);
          break;
        case kMessageEnum:
          ok = Enum(full, field.bytes);
          break;
        case kMessageExtension:
          ok = Named(full, field.bytes) && ExtensionField(field.bytes);
          break;
        default:
          break;
      }
      if (!ok) return false;
    }
    return true;
  }

  // Enum values are siblings of their enum, not children.
  bool Enum(const std::string& scope, std::string_view bytes) {
    std::vector<Field> fields;
    if (!ReadFields(bytes, &fields)) return false;
    // For an enum Color with the value RED in package a.b, this adds a.b.Color and the loop below
    // a.b.RED.
    symbols.emplace_back(Qualified(scope, LastString(fields, kName)), false);
    for (const Field& field : fields)
      if (field.number == kEnumValue && !Named(scope, field.bytes)) return false;
    return true;
  }

  bool Service(const std::string& scope, std::string_view bytes) {
    std::vector<Field> fields;
    if (!ReadFields(bytes, &fields)) return false;
    const std::string full = Qualified(scope, LastString(fields, kName));
    symbols.emplace_back(full, false);
    for (const Field& field : fields)
      if (field.number == kServiceMethod && !Named(full, field.bytes)) return false;
    return true;
  }

  // Records a declaration of which only the name matters: a field, oneof, enum value, method or
  // extension.
  bool Named(const std::string& scope, std::string_view bytes) {
    std::vector<Field> fields;
    if (!ReadFields(bytes, &fields)) return false;
    symbols.emplace_back(Qualified(scope, LastString(fields, kName)), false);
    return true;
  }

  // Extendees are written resolved, with a leading dot.
  bool ExtensionField(std::string_view bytes) {
    std::vector<Field> fields;
    if (!ReadFields(bytes, &fields)) return false;
    std::string_view extendee = LastString(fields, kFieldExtendee);
    // Without the dot, ".a.B" becomes "a.B", the form used as key in symbols_; ExtensionNumbers
    // looks up both maps with the same name.
    if (!extendee.empty() && extendee.front() == '.') extendee.remove_prefix(1);
    std::int32_t number = 0;
    for (const Field& field : fields)
      if (field.number == kFieldNumber) number = static_cast<std::int32_t>(field.varint);
    extensions.push_back({std::string(extendee), number});
    return true;
  }
};

}  // namespace

bool DescriptorIndex::Add(std::string_view set, std::string* error) {
  std::vector<Field> entries;
  if (!ReadFields(set, &entries)) {
    *error = "the descriptor set is damaged";
    return false;
  }
  // The first pass only parses and checks, working on local variables, so that any failure returns
  // with the index untouched.
  std::vector<FileWalker> walked;
  std::unordered_set<std::string> names;
  for (const Field& entry : entries) {
    if (entry.number != kSetFile) continue;
    FileWalker walker;
    if (!walker.Walk(entry.bytes)) {
      *error = "a file of the descriptor set is damaged";
      return false;
    }
    // Catches a name indexed by an earlier Add as well as one repeated within this set.
    if (by_name_.count(walker.name) != 0 || !names.insert(walker.name).second) {
      *error = "the file " + walker.name + " is there twice";
      return false;
    }
    walked.push_back(std::move(walker));
  }
  std::size_t at = 0;
  for (const Field& entry : entries) {
    if (entry.number != kSetFile) continue;
    // walked has one entry per file entry in the same order, so both loops must skip the same
    // fields for `at` to stay in step.
    FileWalker& walker = walked[at++];
    const std::size_t index = files_.size();
    // The bytes are copied, so the caller's set need not outlive the index. The name is copied
    // too, since the next line still needs it.
    files_.push_back({walker.name, std::string(entry.bytes), std::move(walker.imports)});
    by_name_.emplace(walker.name, index);
    // Packages are shared by files; the first file keeps the name.
    for (auto& [symbol, is_message] : walker.symbols)
      symbols_.emplace(std::move(symbol), Symbol{index, is_message});
    // emplace does not overwrite: if two files declare the same extension number of a type, the
    // first one added is found.
    for (FileWalker::Extension& extension : walker.extensions)
      extensions_.emplace(std::make_pair(std::move(extension.extendee), extension.number), index);
  }
  return true;
}

const DescriptorIndex::File* DescriptorIndex::FileByName(std::string_view name) const {
  auto found = by_name_.find(std::string(name));
  return found == by_name_.end() ? nullptr : &files_[found->second];
}

const DescriptorIndex::File* DescriptorIndex::FileContainingSymbol(std::string_view symbol) const {
  auto found = symbols_.find(std::string(symbol));
  return found == symbols_.end() ? nullptr : &files_[found->second.file];
}

const DescriptorIndex::File* DescriptorIndex::FileContainingExtension(std::string_view type,
                                                                      std::int32_t number) const {
  auto found = extensions_.find(std::make_pair(std::string(type), number));
  return found == extensions_.end() ? nullptr : &files_[found->second];
}

bool DescriptorIndex::ExtensionNumbers(std::string_view type,
                                       std::vector<std::int32_t>* numbers) const {
  numbers->clear();
  const std::string name(type);
  auto symbol = symbols_.find(name);
  // A message type without extensions passes this test and returns true with an empty list; an
  // enum or a package returns false.
  if (symbol == symbols_.end() || !symbol->second.is_message) return false;
  // The map is ordered by type and then number, so the search for the smallest possible number
  // lands on the type's first extension, and the walk ends at the next type.
  for (auto it = extensions_.lower_bound(std::make_pair(name, INT32_MIN));
       it != extensions_.end() && it->first.first == name; ++it)
    numbers->push_back(it->first.second);
  return true;
}

// `file` must not be null, as its imports are read at once.
std::vector<const DescriptorIndex::File*> DescriptorIndex::WithImports(const File* file) const {
  std::vector<const File*> files{file};
  std::unordered_set<const File*> seen{file};
  // Breadth first over the files added so far; the list is its own queue.
  for (std::size_t next = 0; next < files.size(); ++next) {
    for (const std::string& import : files[next]->imports) {
      const File* imported = FileByName(import);
      // An import that is not indexed is left out without an error. `seen` ends import cycles and
      // keeps shared imports single: if a imports b and c, and both import d, the result is a, b,
      // c, d.
      if (imported != nullptr && seen.insert(imported).second) files.push_back(imported);
    }
  }
  return files;
}

}  // namespace tessadon::reflection
