// The files of FileDescriptorSets, found by file name, by the fully
// qualified name of a symbol they declare, or by an extension they declare.
// Reads the wire format itself, so that it needs only the lite runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessadon::reflection {

class DescriptorIndex {
 public:
  struct File {
    std::string name;
    // The serialized FileDescriptorProto.
    std::string bytes;
    std::vector<std::string> imports;
  };

  // Adds every file of `set` (FileDescriptorSet bytes). False, with `error`
  // set and the index unchanged, when the bytes are not a descriptor set or
  // a file name is there already.
  bool Add(std::string_view set, std::string* error);

  // nullptr when unknown.
  const File* FileByName(std::string_view name) const;
  // Packages (and their parents), messages, enums, their values, fields,
  // oneofs, services and methods.
  const File* FileContainingSymbol(std::string_view symbol) const;
  const File* FileContainingExtension(std::string_view type, std::int32_t number) const;
  // False when `type` is no message type; its extension numbers otherwise,
  // ascending.
  bool ExtensionNumbers(std::string_view type, std::vector<std::int32_t>* numbers) const;

  // `file` and, after it, every file it imports directly or not, each once.
  std::vector<const File*> WithImports(const File* file) const;

 private:
  struct Symbol {
    std::size_t file;
    bool is_message;
  };
  std::vector<File> files_;
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::string, Symbol> symbols_;
  std::map<std::pair<std::string, std::int32_t>, std::size_t> extensions_;
};

}  // namespace tessadon::reflection
