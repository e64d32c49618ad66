# embed_bytes(<out-var> <symbol> <path>): appends to <out-var> the C++ definition
# `static const unsigned char <symbol>[size + 1]` holding the bytes of <path> and a NUL, and sets
# <symbol>_SIZE in the caller's scope. Shared by embed_files.cmake and embed_tree.cmake.
function(embed_bytes out symbol path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # 32 bytes a line (CMake's expressions have no {n}), then each byte as 0xNN.
  string(REPEAT "[0-9a-f]" 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(text "${${out}}\n// ${path} (${size} bytes)\n")
  string(APPEND text "static const unsigned char ${symbol}[${size} + 1] = {\n${bytes}0};\n")
  set(${out} "${text}" PARENT_SCOPE)
  set(${symbol}_SIZE ${size} PARENT_SCOPE)
endfunction()
