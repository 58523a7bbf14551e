self.__BUILD_MANIFEST={"/":["static/chunks/main-7a1e.js"]};self.__BUILD_MANIFEST_CB&&self.__BUILD_MANIFEST_CB();
