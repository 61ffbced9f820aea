# The agent kit's workbench page, built by the front end's toolchain into the
# kit's public folder, which the local API serves.
if(TARVO_FRONTEND_MANIFEST)
  set(workbench_page ${CMAKE_SOURCE_DIR}/tarvo-agent-kit/tools/editing-workbench)
  file(GLOB_RECURSE workbench_inputs CONFIGURE_DEPENDS ${workbench_page}/src/*)
  list(APPEND workbench_inputs ${workbench_page}/index.html ${workbench_page}/tsconfig.json
       ${TARVO_FRONTEND_DIR}/vite.workbench.config.ts)
  add_custom_command(
    OUTPUT ${workbench_page}/public/index.html
    COMMAND ${TARVO_NPM} run build:workbench
    DEPENDS ${workbench_inputs} ${TARVO_FRONTEND_DIR}/node_modules/.package-lock.json
    WORKING_DIRECTORY ${TARVO_FRONTEND_DIR}
    COMMENT "Building the workbench page"
    USES_TERMINAL VERBATIM)
  add_custom_target(workbench_page ALL DEPENDS ${workbench_page}/public/index.html)
endif()
