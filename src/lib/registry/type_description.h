#pragma once
// Descriptions of the types that cross the bridge between the pages and the native side: the
// shapes the native side writes as JSON, from which the page's type definitions are generated.
// A named type (record, enumeration or alias) is described once in a NamedTypeRegistry and
// referred to by name everywhere else.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlen::registry {

enum class Primitive { Bool, Text, I32, I64, U16, U32, U64, Usize, F32, F64 };

struct TypeDescription {
  enum class Kind { Primitive, List, Optional, Map, Unit, Reference };

  Kind kind = Kind::Unit;
  Primitive primitive = Primitive::Bool;
  std::vector<TypeDescription> inner;  // the element of a list or map, the value of an optional
  std::string name;                    // the named type a reference points to

  static TypeDescription of(Primitive primitive);
  static TypeDescription list(TypeDescription element);
  static TypeDescription optional(TypeDescription value);
  static TypeDescription map(TypeDescription value);  // text keys
  static TypeDescription unit();
  static TypeDescription reference(std::string_view name);

  bool operator==(const TypeDescription&) const = default;
};

struct FieldDescription {
  std::string name;  // the JSON member name
  TypeDescription type;
  std::string docs = {};
  bool may_be_absent = false;  // left out of the object rather than written as null
};

struct VariantDescription {
  std::string name;                      // the JSON name
  std::vector<FieldDescription> fields;  // empty for a unit variant
  std::string docs = {};
};

struct NamedTypeDefinition {
  enum class Body { Record, Enumeration, Alias };

  std::string name;
  std::string docs;
  std::string declared_in;  // the source folder that declares the type
  Body body = Body::Record;
  std::vector<FieldDescription> fields;      // a record's, in declaration order
  std::vector<VariantDescription> variants;  // an enumeration's, in declaration order
  // Unset: a variant with fields is an object keyed by the variant's name. Set: the variant's
  // name sits in this member beside the fields.
  std::optional<std::string> tag;
  std::optional<TypeDescription> aliased;  // an alias's type
};

class NamedTypeRegistry {
 public:
  using Builder = std::function<NamedTypeDefinition(NamedTypeRegistry&)>;

  // A reference to the named type, defined by `build` on first use. A type met again while its
  // own definition is being built gets a reference to itself and is not built twice.
  TypeDescription define(std::string_view name, const Builder& build);

  const NamedTypeDefinition* find(std::string_view name) const;
  // Every finished definition, in the order they were completed (a type's dependencies first).
  std::vector<const NamedTypeDefinition*> definitions() const;
  size_t size() const { return order_.size(); }

 private:
  std::map<std::string, std::optional<NamedTypeDefinition>, std::less<>> slots_;
  std::vector<std::string> order_;
};

// The enumeration of unit variants named `names`, as the settings store them.
NamedTypeDefinition unit_enumeration(std::string_view name, std::string_view declared_in,
                                     const std::vector<std::string_view>& names, std::string_view docs = {});

}  // namespace parlen::registry
