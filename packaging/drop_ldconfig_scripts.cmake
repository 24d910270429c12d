# Run by CPack once the packages are built (CPACK_POST_BUILD_SCRIPTS). For a
# package that activates the ldconfig trigger, takes out the postinst and
# postrm CPack wrote to call ldconfig itself, and packs it again.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME_WE)
  set(tree ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/repack/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/repack)
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree}
                  COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS ${tree}/DEBIAN/triggers)
    file(REMOVE_RECURSE ${tree})
    continue()
  endif()
  foreach(script postinst postrm)
    if(EXISTS ${tree}/DEBIAN/${script})
      file(READ ${tree}/DEBIAN/${script} text)
      # Only the script CPack writes: ldconfig on configure or remove.
      string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
      if(NOT text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi ?$")
        message(FATAL_ERROR "${deb}: ${script} does more than ldconfig: ${text}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
    endif()
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
