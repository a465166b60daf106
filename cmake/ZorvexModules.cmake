# Python package layout.
#
# Every source python/bindings/<pkg>/<name>.cpp becomes the extension module
# zorvex.<pkg>.<name>; adding a module is adding its source file.  A source that
# mentions ZORVEX_NEEDS_TORCH links the patch classifier library as well.
# Pure Python files under python/zorvex are copied into the package as they are.

file(GLOB ZORVEX_PY_COMMON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/bindings/common/*.cpp)
# pybind11 keeps its types hidden, so the toolkit is linked into every module
# (a static library) instead of being shared; its state lives in the core.
add_library(zorvex_py STATIC ${ZORVEX_PY_COMMON_SOURCES})
target_include_directories(zorvex_py PUBLIC ${CMAKE_SOURCE_DIR}/python/bindings)
target_link_libraries(zorvex_py PUBLIC zorvex_core pybind11::module)
set_target_properties(zorvex_py PROPERTIES CXX_VISIBILITY_PRESET hidden)

set(ZORVEX_SUBPACKAGES platform utils processing dataset model)
set(ZORVEX_MODULE_TARGETS "")

function(zorvex_add_module pkg src)
  get_filename_component(name ${src} NAME_WE)
  set(target zorvex_${pkg}_${name})
  pybind11_add_module(${target} MODULE NO_EXTRAS ${src})
  target_link_libraries(${target} PRIVATE zorvex_py)
  file(STRINGS ${src} needs_torch REGEX "ZORVEX_NEEDS_TORCH")
  if(needs_torch)
    if(NOT ZORVEX_HAVE_TORCH)
      message(WARNING "skipping zorvex.${pkg}.${name}: libtorch is not available")
      return()
    endif()
    target_link_libraries(${target} PRIVATE zorvex_torch)
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${ZORVEX_PKG_DIR}/${pkg}
    BUILD_RPATH "$ORIGIN/../_lib")
  set(ZORVEX_MODULE_TARGETS ${ZORVEX_MODULE_TARGETS} ${target} PARENT_SCOPE)
endfunction()

foreach(pkg ${ZORVEX_SUBPACKAGES})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/bindings/${pkg}/*.cpp)
  foreach(src ${srcs})
    zorvex_add_module(${pkg} ${src})
  endforeach()
endforeach()

# Pure Python part of the package (package markers, scripts).
file(GLOB_RECURSE ZORVEX_PY_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/python/zorvex
  ${CMAKE_SOURCE_DIR}/python/zorvex/*.py)
set(copied "")
foreach(rel ${ZORVEX_PY_FILES})
  add_custom_command(OUTPUT ${ZORVEX_PKG_DIR}/${rel}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/python/zorvex/${rel} ${ZORVEX_PKG_DIR}/${rel}
    DEPENDS ${CMAKE_SOURCE_DIR}/python/zorvex/${rel})
  list(APPEND copied ${ZORVEX_PKG_DIR}/${rel})
endforeach()
add_custom_target(zorvex_python_files ALL DEPENDS ${copied})
add_custom_target(zorvex_python ALL DEPENDS zorvex_python_files ${ZORVEX_MODULE_TARGETS})
