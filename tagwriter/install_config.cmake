# Run by `cmake --install` after lumora.cfg is in place: its perlexif line names the installed
# tag writer with the full paths of the transaction log and of this configuration file, each
# quoted so an app folder with blanks in its path still splits into three words.
set(app "${CMAKE_INSTALL_PREFIX}")
set(cfgFile "$ENV{DESTDIR}${app}/lumora.cfg")
file(READ "${cfgFile}" cfg)
set(command "\"${app}/lumora-tagwriter\" \"${app}/logs/tx.log\" \"${app}/lumora.cfg\"")
string(REGEX REPLACE "(^|\n)perlexif[^\n]*" "\\1perlexif      ${command}" cfg "${cfg}")
file(WRITE "${cfgFile}" "${cfg}")
message(STATUS "Installing: ${cfgFile} (perlexif names ${app}/lumora-tagwriter)")
