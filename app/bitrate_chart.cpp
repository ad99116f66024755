#include "app/bitrate_chart.h"
