# Copies INPUT to OUTPUT with its package renamed (cmake -P).
file(READ "${INPUT}" text)
string(REGEX REPLACE "\npackage [A-Za-z0-9_.]+;" "\npackage tessadon_stock.hisi;" renamed "${text}")
if(renamed STREQUAL text)
  message(FATAL_ERROR "no package line in ${INPUT}")
endif()
file(WRITE "${OUTPUT}" "${renamed}")
