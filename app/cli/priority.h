#pragma once

// Lowers the whole process to the weakest scheduling priority; failures are ignored.
void lowerPriorityToIdle();
