# A Gridframe machine for the bridge stand-in (lib/libfake_gfbridge.so).
#
# Point the negotiator at this file with QV_FAKE_GF_DB (in the master's environment: the
# master passes its environment on to the negotiator it starts) and name the stand-in in
# the configuration:
#   GRIDFRAME_ENABLE          = true
#   GRIDFRAME_BRIDGE_LIBRARY  = /path/to/build/lib/libfake_gfbridge.so
# The stand-in keeps what it writes (partitions it makes, boots, frees, hands to users) in
# the state file QV_FAKE_GF_STATE, by default this file's name plus ".state", so the
# simulated control system keeps its partitions when the negotiator restarts. To start it
# afresh, stop the cluster and delete the state file.
#
# The stand-in reads this file again whenever it changes, so a component can be taken down,
# a bridge job added or the machine changed while the cluster runs. A bad line makes every
# bridge call fail (the Gridframe system then reads as not active) and is reported in the
# NegotiatorLog as "fake_gfbridge: <file>, line <n>: <reason>"; mend the file and the next
# cycle reads it.

# The machine: 2 x 2 x 2 base partitions R000 ... R111, each of 8 x 8 x 8 = 512 compute
# nodes in 16 node cards N00 ... N15 (four quarters of four), 4096 compute nodes in all.
# Each BP has a switch per dimension (SX_R000, SY_R000, SZ_R000 ...) cabled into rings.
torus 2 2 2 bpsize 8 8 8 nodecards 16

# A partition the control system made outside Qorvane: jobs may ask for it by name
# (gf_partition = P1); Qorvane uses it as it is and never removes it.
partition P1 bps R111

# Examples of what an administrator or a test may add (remove the leading "#"):
#   bp R010 state 1                  take a BP down (0 = up)
#   nodecard R000 N03 state 1        take a node card down
#   nodecard R000 N03 ionodes 2      the I/O nodes of a node card (default 1)
#   wire SX_R000>SX_R100 state 1     take a wire down
#   timing boot 30 free 10           booting reads CONFIG for 30 s, freeing DEALLOC for 10 s
#   job 7 node1.5.0 P1 2             a job the control system runs on P1 (state 2 = running)
