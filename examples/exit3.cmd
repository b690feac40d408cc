# A step whose program exits with status 3.
# @ job_name = exit3
# @ executable = sample_job.sh
# @ arguments = - 3
# @ output = exit3.out
# @ error = exit3.err
# @ queue
