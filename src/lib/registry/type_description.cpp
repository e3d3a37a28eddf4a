#include "src/lib/registry/type_description.h"

namespace parlen::registry {

TypeDescription TypeDescription::of(Primitive primitive) {
  TypeDescription type;
  type.kind = Kind::Primitive;
  type.primitive = primitive;
  return type;
}

TypeDescription TypeDescription::list(TypeDescription element) {
  TypeDescription type;
  type.kind = Kind::List;
  type.inner.push_back(std::move(element));
  return type;
}

TypeDescription TypeDescription::optional(TypeDescription value) {
  TypeDescription type;
  type.kind = Kind::Optional;
  type.inner.push_back(std::move(value));
  return type;
}

TypeDescription TypeDescription::map(TypeDescription value) {
  TypeDescription type;
  type.kind = Kind::Map;
  type.inner.push_back(std::move(value));
  return type;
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
    definition.name = std::string(name);
    slots_.find(name)->second = std::move(definition);
    order_.emplace_back(name);
  }
  return TypeDescription::reference(name);
}

const NamedTypeDefinition* NamedTypeRegistry::find(std::string_view name) const {
  auto it = slots_.find(name);
  if (it == slots_.end() || !it->second) return nullptr;
  return &*it->second;
}

std::vector<const NamedTypeDefinition*> NamedTypeRegistry::definitions() const {
  std::vector<const NamedTypeDefinition*> definitions;
  definitions.reserve(order_.size());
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
  for (auto variant : names) definition.variants.push_back({std::string(variant), {}});
  return definition;
}

}  // namespace parlen::registry
