# The embedded front end. frontend/ is installed (npm ci) and built (npm run
# build) when its inputs change; tools/embed_assets turns frontend/dist into a
# generated table, compiled with the lookup into tarvo_frontend_assets. Without
# frontend/package.json the placeholder page in tools/fallback-dist is embedded,
# so the tree always builds.

set(TARVO_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(TARVO_FRONTEND_GENERATED ${CMAKE_BINARY_DIR}/generated/frontend)
set(TARVO_FRONTEND_TABLE ${TARVO_FRONTEND_GENERATED}/frontend_assets_table.cpp)

add_executable(tarvo_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)

# Globbed, not tested with if(EXISTS): the build re-configures by itself when
# the manifest or the lock file appears or goes.
file(GLOB TARVO_FRONTEND_MANIFEST CONFIGURE_DEPENDS ${TARVO_FRONTEND_DIR}/package.json)
file(GLOB TARVO_FRONTEND_LOCK CONFIGURE_DEPENDS ${TARVO_FRONTEND_DIR}/package-lock.json)

if(TARVO_FRONTEND_MANIFEST)
  find_program(TARVO_NPM npm REQUIRED)
  set(TARVO_FRONTEND_DIST ${TARVO_FRONTEND_DIR}/dist)

  # npm writes node_modules/.package-lock.json on every install: missing with
  # node_modules, older than package-lock.json when the lock moved on.
  set(installed_marker ${TARVO_FRONTEND_DIR}/node_modules/.package-lock.json)
  if(TARVO_FRONTEND_LOCK)
    set(install_command ${TARVO_NPM} ci --no-audit --no-fund)
  else()
    set(install_command ${TARVO_NPM} install --no-audit --no-fund)
  endif()
  add_custom_command(
    OUTPUT ${installed_marker}
    COMMAND ${install_command}
    COMMAND ${CMAKE_COMMAND} -E touch ${installed_marker}
    DEPENDS ${TARVO_FRONTEND_MANIFEST} ${TARVO_FRONTEND_LOCK}
    WORKING_DIRECTORY ${TARVO_FRONTEND_DIR}
    COMMENT "Installing the front end's packages"
    USES_TERMINAL VERBATIM)

  file(GLOB_RECURSE build_inputs CONFIGURE_DEPENDS
       ${TARVO_FRONTEND_DIR}/src/* ${TARVO_FRONTEND_DIR}/public/*)
  foreach(name index.html package.json vite.config.ts tsconfig.json tsconfig.app.json tsconfig.node.json)
    if(EXISTS ${TARVO_FRONTEND_DIR}/${name})
      list(APPEND build_inputs ${TARVO_FRONTEND_DIR}/${name})
    endif()
  endforeach()
  set(build_stamp ${TARVO_FRONTEND_GENERATED}/npm-build.stamp)
  add_custom_command(
    # dist/index.html as an output too: a deleted dist is built again.
    OUTPUT ${build_stamp} ${TARVO_FRONTEND_DIST}/index.html
    COMMAND ${TARVO_NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${build_stamp}
    DEPENDS ${build_inputs} ${installed_marker}
    WORKING_DIRECTORY ${TARVO_FRONTEND_DIR}
    COMMENT "Building the front end"
    USES_TERMINAL VERBATIM)
  set(embed_inputs ${build_stamp})
else()
  set(TARVO_FRONTEND_DIST ${CMAKE_SOURCE_DIR}/tools/fallback-dist)
  file(GLOB_RECURSE embed_inputs CONFIGURE_DEPENDS ${TARVO_FRONTEND_DIST}/*)
endif()

# embed_assets leaves an unchanged table untouched, and Ninja's restat then
# skips the compile.
add_custom_command(
  OUTPUT ${TARVO_FRONTEND_TABLE}
  COMMAND tarvo_embed_assets ${TARVO_FRONTEND_DIST} ${TARVO_FRONTEND_TABLE}
  DEPENDS tarvo_embed_assets ${embed_inputs}
  COMMENT "Embedding ${TARVO_FRONTEND_DIST}"
  VERBATIM)

add_library(tarvo_frontend_assets STATIC ${TARVO_FRONTEND_TABLE})
target_include_directories(tarvo_frontend_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
