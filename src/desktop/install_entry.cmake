# Runs at install time: writes the menu entry with the program's installed path, so that it starts
# from the desktop's menu whether or not the prefix's bin folder is on PATH. The path is quoted and
# escaped as a desktop entry's Exec key wants it (a prefix may hold spaces or a "%").
# In: ENTRY_TEMPLATE, ENTRY_OUTPUT, EXEC_RELATIVE (below the prefix); CMAKE_INSTALL_PREFIX is the
# prefix of this install (--prefix), DESTDIR (when set) only the staging folder in front of it.
set(exec "${CMAKE_INSTALL_PREFIX}/${EXEC_RELATIVE}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
# The value of a desktop entry key escapes a backslash once more.
string(REPLACE "\\" "\\\\" exec "${exec}")
set(VELMORASTRIDE_EXEC "\"${exec}\"")
configure_file("${ENTRY_TEMPLATE}" "${ENTRY_OUTPUT}" @ONLY)
