#pragma once
// The describers of the named types that cross the bridge. Each defines its type (and every
// named type it uses) in the registry on first use and answers a reference to it.

#include "src/lib/registry/type_description.h"

namespace parlen::registry {

TypeDescription describe_shortcut_binding(NamedTypeRegistry& types);
TypeDescription describe_binding_response(NamedTypeRegistry& types);
TypeDescription describe_shortcut_activation(NamedTypeRegistry& types);
TypeDescription describe_llm_prompt(NamedTypeRegistry& types);
TypeDescription describe_vad_backend(NamedTypeRegistry& types);
TypeDescription describe_transcribe_accelerator_setting(NamedTypeRegistry& types);
TypeDescription describe_onnx_runtime_accelerator_setting(NamedTypeRegistry& types);
TypeDescription describe_app_settings(NamedTypeRegistry& types);
TypeDescription describe_log_level(NamedTypeRegistry& types);
TypeDescription describe_model_info(NamedTypeRegistry& types);
TypeDescription describe_audio_device(NamedTypeRegistry& types);
TypeDescription describe_model_unload_timeout(NamedTypeRegistry& types);
TypeDescription describe_permission_access(NamedTypeRegistry& types);
TypeDescription describe_history_entry(NamedTypeRegistry& types);

// The payloads of the three typed events.
TypeDescription describe_history_update_payload(NamedTypeRegistry& types);
TypeDescription describe_stream_text_event(NamedTypeRegistry& types);
TypeDescription describe_stream_phase_event(NamedTypeRegistry& types);

}  // namespace parlen::registry
