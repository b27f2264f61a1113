# cmake -DTABLE=<folder_arrows_table.cmake> -P check_folder_arrows.cmake
# Fails when a product file includes a header of a folder that its library's link list does not
# name (the table is written by fcgi_check_folder_arrows, cmake/folder_libraries.cmake). An include
# belongs to the longest product folder its path begins with ("appmgr/check/x.h": appmgr/check).
cmake_minimum_required(VERSION 3.24)
include(${TABLE})

# The folders, longest first, so that appmgr/check is found before appmgr.
set(by_length "")
foreach(folder IN LISTS FOLDERS)
  string(LENGTH "${folder}" length)
  math(EXPR rank "1000 - ${length}")
  list(APPEND by_length "${rank}|${folder}")
endforeach()
list(SORT by_length)

set(faults "")
foreach(group IN LISTS GROUPS)
  set(allowed ${ALLOWED_${group}})
  foreach(file IN LISTS FILES_${group})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      set(owner "")
      foreach(entry IN LISTS by_length)
        string(REGEX REPLACE "^[0-9]+\\|" "" folder "${entry}")
        string(FIND "${header}" "${folder}/" at)
        if(at EQUAL 0)
          set(owner ${folder})
          break()
        endif()
      endforeach()
      if(owner AND NOT owner IN_LIST allowed)
        file(RELATIVE_PATH shown ${SOURCE_ROOT} ${file})
        string(APPEND faults "  ${shown}: #include \"${header}\" (${SHOWN_${group}} may use: ${allowed})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes across folders that no library's link list allows:\n${faults}"
                      "Name the folder's library in the link list (target_link_libraries), or move the code.")
endif()
