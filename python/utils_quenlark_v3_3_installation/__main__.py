from utils_quenlark_v3_3_installation import console

console()
