# Resources the program reads at run time. A program run from the build tree reads them from
# the build tree's resources/, so the build mirrors the source tree's resources/ there and adds
# the Silero voice model from the dependency cache (the npm package's silero_vad_legacy.onnx).
# Nothing is written into the source tree.

set(PARLEN_BUILD_RESOURCES_DIR ${CMAKE_BINARY_DIR}/resources)

file(GLOB_RECURSE resource_files CONFIGURE_DEPENDS RELATIVE ${PARLEN_RESOURCES_DIR} ${PARLEN_RESOURCES_DIR}/*)
set(resource_outputs)
foreach(file IN LISTS resource_files)
  if(file MATCHES "^models/silero_vad_v4\\.onnx$")
    continue()  # a copy left in the source tree by older builds; the cache's file wins
  endif()
  add_custom_command(OUTPUT ${PARLEN_BUILD_RESOURCES_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PARLEN_RESOURCES_DIR}/${file} ${PARLEN_BUILD_RESOURCES_DIR}/${file}
    DEPENDS ${PARLEN_RESOURCES_DIR}/${file})
  list(APPEND resource_outputs ${PARLEN_BUILD_RESOURCES_DIR}/${file})
endforeach()

set(silero_model ${PARLEN_BUILD_RESOURCES_DIR}/models/silero_vad_v4.onnx)
add_custom_command(OUTPUT ${silero_model}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PARLEN_VAD_MODELS_DIR}/silero_vad_legacy.onnx ${silero_model}
  DEPENDS ${PARLEN_VAD_MODELS_DIR}/silero_vad_legacy.onnx
  COMMENT "Copying the Silero VAD model into the build tree's resources")

add_custom_target(parlen_resources ALL DEPENDS ${resource_outputs} ${silero_model})
