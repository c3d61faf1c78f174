# Writes OUT in sha256sum's format ("<digest>  <name>", one line per file)
# for FILES, a list of paths joined with "|".
string(REPLACE "|" ";" _files "${FILES}")
set(_lines "")
foreach(_file IN LISTS _files)
  file(SHA256 "${_file}" _digest)
  get_filename_component(_name "${_file}" NAME)
  string(APPEND _lines "${_digest}  ${_name}\n")
endforeach()
# Rewritten only when a digest changed.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${_lines}" @ONLY)
