# A job submitted on user hold: it waits in the queue until "qvhold -r" releases it.
# @ job_name = held
# @ executable = sample_job.sh
# @ output = held.out
# @ error = held.err
# @ hold = user
# @ queue
