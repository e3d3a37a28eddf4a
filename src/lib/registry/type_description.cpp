/*
 * Builds the trees that describe bridge types and keeps the table of named ones. A factory sets a
 * node's kind and the member that kind uses; a named type appears in a tree only as a reference.
 * The registry runs a builder on the first request for a name and passes itself in, so the builder
 * can define the types it uses in turn.
 */
#include "src/lib/registry/type_description.h"

namespace parlen::registry {

namespace {

// A list, optional or map: `kind` around the one inner type.
TypeDescription wrapping(TypeDescription::Kind kind, TypeDescription inner) {
  TypeDescription type;
  type.kind = kind;
  // typescript_type reads inner.at(0) for these kinds, so the element must be present.
  type.inner.push_back(std::move(inner));
  return type;
}

}  // namespace

TypeDescription TypeDescription::of(Primitive primitive) {
  TypeDescription type;
  type.kind = Kind::Primitive;
  type.primitive = primitive;
  return type;
}

TypeDescription TypeDescription::list(TypeDescription element) {
  return wrapping(Kind::List, std::move(element));
}

TypeDescription TypeDescription::optional(TypeDescription value) {
  return wrapping(Kind::Optional, std::move(value));
}

TypeDescription TypeDescription::map(TypeDescription value) {
  return wrapping(Kind::Map, std::move(value));
}

TypeDescription TypeDescription::unit() {
  return TypeDescription{};
}

TypeDescription TypeDescription::reference(std::string_view name) {
  TypeDescription type;
  type.kind = Kind::Reference;
  type.name = std::string(name);
  return type;
}

TypeDescription NamedTypeRegistry::define(std::string_view name, const Builder& build) {
  if (slots_.find(name) == slots_.end()) {
    // The empty slot is the placeholder a self-reference finds while the body is built.
    slots_.emplace(std::string(name), std::nullopt);
    NamedTypeDefinition definition = build(*this);
    // The registered name replaces the builder's, so references and definition agree.
    definition.name = std::string(name);
    slots_.find(name)->second = std::move(definition);
    // Appended only after the build: if A's builder defines B, the order is B, A, and each listed
    // name has a filled slot.
    order_.emplace_back(name);
  }
  return TypeDescription::reference(name);
}

const NamedTypeDefinition* NamedTypeRegistry::find(std::string_view name) const {
  auto it = slots_.find(name);
  // Null for an unknown name and also for one whose builder is still running.
  if (it == slots_.end() || !it->second) return nullptr;
  return &*it->second;
}

std::vector<const NamedTypeDefinition*> NamedTypeRegistry::definitions() const {
  std::vector<const NamedTypeDefinition*> definitions;
  definitions.reserve(order_.size());
  // The pointers lead into map nodes, which later insertions do not move.
  for (const auto& name : order_) definitions.push_back(find(name));
  return definitions;
}

NamedTypeDefinition unit_enumeration(std::string_view name, std::string_view declared_in,
                                     const std::vector<std::string_view>& names, std::string_view docs) {
  NamedTypeDefinition definition;
  definition.name = std::string(name);
  definition.docs = std::string(docs);
  definition.declared_in = std::string(declared_in);
  definition.body = NamedTypeDefinition::Body::Enumeration;
  // With no fields and no tag, names a and b render as "a" | "b".
  for (auto variant : names) definition.variants.push_back({std::string(variant), {}});
  return definition;
}

}  // namespace parlen::registry
