# The part of `cmake --install` that names where the program was installed:
# the `kelvravpn` link, the desktop entry and the grant of CAP_NET_ADMIN. It
# runs at install time, so the prefix is the one given there (--prefix), not
# the one of the configure. Under DESTDIR the files are written to the staged
# tree while what they name is the final place, the prefix alone, as a
# package made from that tree puts them.
#   VARNEL_PROGRAM_DIR       the program's folder, relative to the prefix
#   VARNEL_BIN_DIR           the folder of the link, relative to the prefix
#   VARNEL_APPLICATIONS_DIR  the desktop entries' folder, relative to it
#   VARNEL_DESKTOP_TEMPLATE  kelvravpn.desktop.in
#   VARNEL_GRANT_SCRIPT      grant_net_admin.cmake
# (a folder given as an absolute path is taken as it is).

macro(varnel_full_path variable folder)
  if(IS_ABSOLUTE "${folder}")
    set(${variable} "${folder}")
  else()
    set(${variable} "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
endmacro()
varnel_full_path(varnel_program_dir "${VARNEL_PROGRAM_DIR}")
varnel_full_path(varnel_bin_dir "${VARNEL_BIN_DIR}")
varnel_full_path(varnel_applications_dir "${VARNEL_APPLICATIONS_DIR}")
set(varnel_program "${varnel_program_dir}/app")
set(varnel_destdir "$ENV{DESTDIR}")

# The link is relative, so it holds in the staged tree and where a package
# unpacks it alike. Both go into install_manifest.txt, named like the
# entries cmake writes there: by their final place, without DESTDIR.
file(MAKE_DIRECTORY "${varnel_destdir}${varnel_bin_dir}")
file(RELATIVE_PATH varnel_link_target "${varnel_bin_dir}" "${varnel_program}")
set(varnel_link "${varnel_destdir}${varnel_bin_dir}/kelvravpn")
message(STATUS "Installing: ${varnel_link} -> ${varnel_link_target}")
file(CREATE_LINK "${varnel_link_target}" "${varnel_link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${varnel_bin_dir}/kelvravpn")

# The entry's Exec names the installed program. A path with a character the
# desktop entry format reserves is quoted, with `"`, `` ` ``, `$` and `\`
# escaped inside the quotes; the value's own escaping then doubles each `\`,
# and a literal `%` is written `%%`.
if(varnel_program MATCHES "[\n\r]")
  message(FATAL_ERROR "The install prefix holds a line break, which a desktop entry cannot name: ${varnel_program}")
endif()
set(VARNEL_EXEC_PROGRAM "${varnel_program}")
if(VARNEL_EXEC_PROGRAM MATCHES "[ \t\"'\\<>~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" VARNEL_EXEC_PROGRAM "${VARNEL_EXEC_PROGRAM}")
  set(VARNEL_EXEC_PROGRAM "\"${VARNEL_EXEC_PROGRAM}\"")
  string(REPLACE "\\" "\\\\" VARNEL_EXEC_PROGRAM "${VARNEL_EXEC_PROGRAM}")
endif()
string(REPLACE "%" "%%" VARNEL_EXEC_PROGRAM "${VARNEL_EXEC_PROGRAM}")
set(varnel_entry "${varnel_destdir}${varnel_applications_dir}/kelvravpn.desktop")
message(STATUS "Installing: ${varnel_entry}")
file(MAKE_DIRECTORY "${varnel_destdir}${varnel_applications_dir}")
configure_file("${VARNEL_DESKTOP_TEMPLATE}" "${varnel_entry}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${varnel_applications_dir}/kelvravpn.desktop")

set(VARNEL_GRANT_FILE "${varnel_destdir}${varnel_program}")
set(VARNEL_GRANT_PROGRAM "${varnel_program}")
include("${VARNEL_GRANT_SCRIPT}")
