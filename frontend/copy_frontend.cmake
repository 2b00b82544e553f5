# The unbundled frontend (a build without node or esbuild): the source pages and modules as they
# are, the chart library from the npm install in web/vendor/. A bundle of an earlier build goes.
file(REMOVE_RECURSE ${DST}/web)
file(MAKE_DIRECTORY ${DST}/web)
file(GLOB _pages ${SRC}/*.html)
file(COPY ${_pages} DESTINATION ${DST})
if(EXISTS ${SRC}/web)
  file(COPY ${SRC}/web/ DESTINATION ${DST}/web)
endif()
if(EXISTS ${VENDOR})
  file(COPY ${VENDOR} DESTINATION ${DST}/web/vendor)
else()
  message(WARNING "lightweight-charts is not installed (run scripts/install-deps); charts will not draw")
endif()
