# Writes the accepted-digest source from the SHA-256 of the file CORE into OUT.
file(SHA256 "${CORE}" DIGEST)
configure_file("${CMAKE_CURRENT_LIST_DIR}/expected_core_sha256.cpp.in" "${OUT}.tmp" @ONLY)
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
