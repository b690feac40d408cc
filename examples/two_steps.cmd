# Two steps; the second runs only after the first ended with status 0.
# @ job_name = twostep
# @ step_name = first
# @ executable = sample_job.sh
# @ output = first.out
# @ error = first.err
# @ queue
# @ step_name = second
# @ dependency = (first == 0)
# @ executable = sample_job.sh
# @ output = second.out
# @ error = second.err
# @ queue
