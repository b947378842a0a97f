import sys

from utils_quenlark_v3_3_installation import main

sys.exit(main())
